# The services that "ukesud -install" set up on this host, one "NAME DIRECTORY" line
# each: their init scripts say so and name the directory that holds their files.
ukesud_services() {
    for script in /etc/init.d/*; do
        [ -f "$script" ] || continue
        grep -qxF '# description: Kesu Connection Manager\' "$script" 2>/dev/null || continue
        name=${script##*/}
        dir=$(sed -n "s|^# config:      \(/.*/\)$name\.ini\$|\1|p" "$script" | head -n 1)
        printf '%s %s\n' "$name" "$dir"
    done
}

# Whether the init script of service $1 runs this package's program.
ukesud_runs_packaged() {
    grep -qF -e ' /usr/sbin/ukesud ' -e ' /usr/bin/ukesud ' "/etc/init.d/$1" 2>/dev/null
}
