#!/usr/bin/env bash
# deb_test.sh BUILD_DIR SOURCE_DIR
#
# Packs the build with CPack into BUILD_DIR/package-test, checks the package's fields, file list, manual
# pages and copyright file, runs lintian on it and the packaged programs from a copy unpacked there with
# dpkg-deb -x; then installs, upgrades, removes and purges it with dpkg inside tests/system/sandbox-run
# (deb_installed.sh). Nothing is installed on the host.
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
work=$build/package-test
rm -rf -- "$work"
mkdir -p "$work"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
debs=("$work"/ukesud_*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || { echo "FAIL: expected one ukesud_*.deb in $work" >&2; exit 1; }
deb=${debs[0]}

# Control fields and maintainer scripts.
[[ $(dpkg-deb -f "$deb" Package) == ukesud ]] || fail "package name is not ukesud"
version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libssl3 libcrypt1 libpam0g libc6; do
    [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends ($depends) lacks $dep"
done
[[ $(dpkg-deb -f "$deb" Recommends) == logrotate ]] || fail "Recommends is not logrotate"
control=$work/control
dpkg-deb -e "$deb" "$control"
[[ $(cat "$control/conffiles") == $'/etc/logrotate.d/ukesud\n/etc/pam.d/ukesud' ]] ||
    fail "conffiles: $(cat "$control/conffiles")"
for script in postinst prerm postrm; do
    [[ -x "$control/$script" ]] || fail "no executable $script"
done
[[ ! -e "$control/preinst" ]] || fail "a preinst would act on upgrades"
# The removal scripts find installed services with the same shell function.
for script in prerm postrm; do
    grep -q '^ukesud_services() {$' "$control/$script" || fail "$script lacks the scan for installed services"
    sh -n "$control/$script" || fail "$script is not a valid shell script"
done

# The file list: exactly these regular files, no more (in particular no key or certificate).
expected=(
    ./usr/sbin/ukesud ./usr/bin/ukesu-login ./usr/bin/ukesu-logger ./usr/bin/ukesu-demo-engine
    ./usr/share/man/man8/ukesud.8.gz ./usr/share/man/man1/ukesu-login.1.gz ./usr/share/man/man1/ukesu-logger.1.gz
    ./usr/share/man/man1/ukesu-demo-engine.1.gz
    ./usr/share/doc/ukesud/README.md ./usr/share/doc/ukesud/admin-guide.md
    ./usr/share/doc/ukesud/protocol.md ./usr/share/doc/ukesud/engine-interface.md
    ./usr/share/doc/ukesud/copyright ./usr/share/doc/ukesud/changelog.gz
    ./usr/include/ukesu/engine_interface.h
    ./etc/logrotate.d/ukesud ./etc/pam.d/ukesud
)
while IFS= read -r f; do expected+=("./usr/share/ukesud/examples/${f#"$source/examples/"}"); done \
    < <(find "$source/examples" -type f)
listing=$(dpkg-deb -c "$deb")
actual=$(awk '$1 ~ /^-/ {print $NF}' <<<"$listing" | sort)
want=$(printf '%s\n' "${expected[@]}" | sort)
[[ "$actual" == "$want" ]] || fail "file list differs (- expected, + packaged):
$(diff <(echo "$want") <(echo "$actual") | grep '^[<>]' | sed 's/^</-/; s/^>/+/')"
while read -r perms _ _ _ _ path; do
    case "$path" in
        ./usr/bin/* | ./usr/sbin/*) [[ $perms == -rwxr-xr-x ]] || fail "$path has mode $perms" ;;
        *) [[ $perms == -rw-r--r-- ]] || fail "$path has mode $perms" ;;
    esac
done < <(awk '$1 ~ /^-/' <<<"$listing")
# Init scripts and units of services installed before the move name /usr/bin/ukesud.
links=$(awk '$1 ~ /^l/ {print $(NF-2), $(NF-1), $NF}' <<<"$listing")
[[ $links == "./usr/bin/ukesud -> ../sbin/ukesud" ]] || fail "symbolic links: $links"

# The unpacked programs run.
root=$work/root
dpkg-deb -x "$deb" "$root"
out=$("$root/usr/sbin/ukesud" 2>"$work/stderr") && status=0 || status=$?
[[ $status == 0 ]] || fail "ukesud without arguments ended with status $status"
[[ $(head -n 1 <<<"$out") == "Usage:" ]] || fail "ukesud's usage text does not begin with Usage:"
grep -qxF "$root/usr/sbin/ukesud -install -name=name -displayName=name -port=port -engine=path -AM=method" <<<"$out" ||
    fail "ukesud's usage text lacks the -install line"
[[ ! -s "$work/stderr" ]] || fail "ukesud wrote to standard error: $(cat "$work/stderr")"
[[ "$("$root/usr/bin/ukesud" | head -n 1)" == "Usage:" ]] || fail "the /usr/bin/ukesud link does not run ukesud"
login_usage=$("$root/usr/bin/ukesu-login" -help) || fail "ukesu-login -help failed"
[[ $login_usage == "usage: ukesu-login "* ]] || fail "ukesu-login -help shows no usage"
logger_usage=$("$root/usr/bin/ukesu-logger" 2>&1) && fail "ukesu-logger without a port succeeded"
[[ $logger_usage == "usage: ukesu-logger "* ]] || fail "ukesu-logger shows no usage"

# The manual pages are compressed without a name or time stamp and format without warnings.
for page in "$root"/usr/share/man/man*/*; do
    gzip -t "$page" || fail "$(basename "$page") is not gzip'd"
    # Flags (no file name) and modification time all zero: the same page gives the same bytes.
    [[ $(od -An -tx1 -j3 -N5 "$page" | tr -d ' \n') == 0000000000 ]] || fail "$(basename "$page") carries a name or time"
    if command -v groff >/dev/null; then
        warnings=$(gzip -dc "$page" | groff -t -man -Tutf8 -ww -z 2>&1)
        [[ -z "$warnings" ]] || fail "$(basename "$page"): $warnings"
    fi
done

# The copyright file is machine-readable; the changelog's newest entry is this version.
doc=$root/usr/share/doc/ukesud
[[ $(head -n 1 "$doc/copyright") == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
    fail "copyright is not in the machine-readable format"
grep -q '^Files: \*$' "$doc/copyright" || fail "copyright has no Files: * paragraph"
top=$(gzip -dc "$doc/changelog.gz" | head -n 1)
[[ $top == "ukesud ($version) "* ]] || fail "the changelog's newest entry ($top) is not version $version"

# lintian: no errors; warnings and notes are shown.
mkdir -p "$work/tmp"
TMPDIR=$work/tmp lintian --display-info --pedantic --allow-root --fail-on error "$deb" >"$work/lintian.txt" 2>&1 &&
    status=0 || status=$?
cat "$work/lintian.txt"
case $status in
    0) ;;
    1) fail "lintian reports errors" ;;
    *) fail "lintian could not run (status $status)" ;;
esac

# Installed with dpkg in the sandbox: default pair, log folder, upgrades, logrotate, removal and purge.
UKESUD_BUILD_DIR=$build "$source/tests/system/sandbox-run" "$source/tests/package/deb_installed.sh" "$deb" ||
    fail "the installed package (deb_installed.sh)"

((failures == 0)) || exit 1
echo "package $deb: fields, $(wc -l <<<"$actual") files, programs, manual pages, lintian and dpkg checked"
