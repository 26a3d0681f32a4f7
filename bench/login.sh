#!/usr/bin/env bash
# Plain logins end to end (connect, login block, 00 01, the engine's greeting, close) at
# concurrency 1 and 16, side by side in one run:
#   ukesud with Kesu-User, ukesud with HT-User and a sha512-crypt or a bcrypt entry,
#   ukesud with OS-User and with PAM (pam_unix) against the same sha512-crypt account,
#   the floor that logs in through the same PAM service (bench-floor-login-pam),
#   the floor (bench-floor-login: accept, fork, 00 01, exec), the floor with the same
#   crypt checks, the floor from an image as large as the service's (the TLS library
#   initialised, a server context held), and socat forking the same engine in inetd mode.
# Beside logins/s, the CPU time and minor page faults per login of each subject's whole
# process tree (listener, connection processes, engines; see bench_tree_measure), which
# vary far less than rates on a shared machine.
# Every subject sends with TCP_NODELAY, the service's default. Rounds alternate between
# the subjects; the tables show medians over the rounds.
# BENCH_ROUNDS (3) and BENCH_SECONDS (2) set the rounds and their length.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_enter_sandbox "$0" "$@"

work=/tmp/bench-login
mkdir -p "$work"
engine=$(bench_bin ukesu-demo-engine)
password=bench-secret
hash=$(openssl passwd -6 "$password")
printf 'bench:%s\n' "$hash" >"$work/users.pw"
# bcrypt at cost 6: enough to weigh like a real check, short enough for 2-second rounds.
bcrypt=$(python3 -W ignore -c 'import crypt, sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=64)))' \
         "$password" 2>/dev/null || true)

# The same password as a system account of the sandbox, for OS-User and for pam_unix; engines run as it.
printf 'bench:x:2300:2300:bench user:/:/bin/sh\n' >>/etc/passwd
printf 'bench:%s:19000:0:99999:7:::\n' "$hash" >>/etc/shadow
printf 'bench:x:2300:\n' >>/etc/group
printf '%s\n' "auth required pam_unix.so nodelay" "account required pam_unix.so" "session required pam_unix.so" \
    >/etc/pam.d/ukesud-bench

subjects=(kesu ht os pam floor floorcrypt floorpam floorimage socat)
[[ $bcrypt == '$2'* ]] && subjects=(kesu ht htb os pam floor floorcrypt floorbcrypt floorpam floorimage socat)
declare -A port name protocol pid
name=([kesu]="ukesud Kesu-User" [ht]="ukesud HT-User sha512" [htb]="ukesud HT-User bcrypt"
      [os]="ukesud OS-User sha512" [pam]="ukesud PAM pam_unix sha512" [floor]="floor"
      [floorcrypt]="floor + sha512 check" [floorbcrypt]="floor + bcrypt check" [floorpam]="floor + PAM pam_unix"
      [floorimage]="floor with the service's image" [socat]="socat inetd (peer)")
for s in "${subjects[@]}"; do bench_port; port[$s]=$BENCH_PORT; protocol[$s]=kesu; done
protocol[socat]=inetd

start_service() { # subject service-name authentication [more settings]
    bench_login_service "$work" "$2" "${port[$1]}" "AuthenticationMethod = $3" "${@:4}"
    bench_start "$work/$1.out" "$(bench_bin ukesud)" "$work/$2"
    pid[$1]=$BENCH_PID
    bench_wait_listen "${port[$1]}" "$BENCH_PID" || bench_die "${name[$1]} did not start: $(cat "$work/$1.out")"
}
start_floor() { # subject [hash]
    bench_start "$work/$1.out" "$(bench_gen "${floor_program:-bench-floor-login}")" "${port[$1]}" "$engine" "${@:2}"
    pid[$1]=$BENCH_PID
    bench_wait_listen "${port[$1]}" "$BENCH_PID" || bench_die "${name[$1]} did not start"
}
start_service kesu benchkesu Kesu-User
start_service ht benchht "HT-User($work/users.pw)"
start_service os benchos OS-User "ImpersonateUser = LogonUser"
start_service pam benchpam "PAM(ukesud-bench)" "ImpersonateUser = LogonUser"
start_floor floor
start_floor floorcrypt "$hash"
floor_program=bench-floor-login-pam start_floor floorpam ukesud-bench
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 \
    -keyout "$work/image-key.pem" -out "$work/image-cert.pem" 2>/dev/null
floor_program=bench-floor-login-image start_floor floorimage "$work/image-cert.pem" "$work/image-key.pem"
if [[ -n ${port[htb]:-} ]]; then
    printf 'bench:%s\n' "$bcrypt" >"$work/users-bcrypt.pw"
    start_service htb benchhtb "HT-User($work/users-bcrypt.pw)"
    start_floor floorbcrypt "$bcrypt"
fi
bench_start "$work/socat.out" socat "TCP-LISTEN:${port[socat]},bind=127.0.0.1,reuseaddr,fork,backlog=100,nodelay" \
    "EXEC:$engine -f=0,nofork"
pid[socat]=$BENCH_PID
bench_wait_listen "${port[socat]}" "$BENCH_PID" || bench_die "socat did not start"

for s in "${subjects[@]}"; do
    bench_warm_login "${port[$s]}" -protocol="${protocol[$s]}" -user=bench -password="$password" ||
        bench_die "${name[$s]} does not answer logins"
done

echo "## Plain logins ($(date -u '+%Y-%m-%d %H:%M UTC'), $(bench_load_note))"
echo
declare -A rate p50 p99 cpu faults
for conc in 1 16; do
    for ((r = 1; r <= BENCH_ROUNDS; r++)); do
        for s in "${subjects[@]}"; do
            line=$(bench_tree_measure "${pid[$s]}" "$work/tree.csv" "$(bench_gen bench-login-load)" \
                   -port="${port[$s]}" -concurrency="$conc" -seconds="$BENCH_SECONDS" \
                   -protocol="${protocol[$s]}" -user=bench -password="$password" 2>"$work/gen.err") ||
                echo "warning: $s at concurrency $conc: $(tail -1 "$work/gen.err")" >&2
            rate[$s,$conc]+=" $(bench_field "$line" rate)"
            p50[$s,$conc]+=" $(bench_field "$line" p50_ms)"
            p99[$s,$conc]+=" $(bench_field "$line" p99_ms)"
            read -r c f < <(bench_tree_per_login "$work/tree.csv" "$(bench_field "$line" logins)"; echo)
            [[ -n ${c:-} ]] && cpu[$s,$conc]+=" $c" faults[$s,$conc]+=" $f"
        done
    done
done

declare -A med medcpu medfaults
echo "| subject | c=1 logins/s | c=1 p50 ms | c=1 p99 ms | c=16 logins/s | c=16 p50 ms | c=16 p99 ms |"
echo "|---|---:|---:|---:|---:|---:|---:|"
for s in "${subjects[@]}"; do
    row="| ${name[$s]} "
    for conc in 1 16; do
        # shellcheck disable=SC2086
        med[$s,$conc]=$(bench_median ${rate[$s,$conc]})
        # shellcheck disable=SC2086
        row+="| ${med[$s,$conc]} | $(bench_median ${p50[$s,$conc]}) | $(bench_median ${p99[$s,$conc]}) "
    done
    echo "$row|"
done
echo
if [[ -n ${cpu[kesu,1]:-} ]]; then
    bench_tree_table "${subjects[@]}"
    echo
else
    echo "perf is not installed: no per-login CPU and fault columns."
    echo
fi
echo "| ratio | c=1 | c=16 | target | met |"
echo "|---|---:|---:|---|---|"
ratio_row() { # label a b factor target-text
    local met=yes c
    for c in 1 16; do [[ $(bench_meets "${med[$1,$c]}" "${med[$2,$c]}" "$4") == yes ]] || met=no; done
    echo "| $3 | $(bench_ratio "${med[$1,1]}" "${med[$2,1]}") | $(bench_ratio "${med[$1,16]}" "${med[$2,16]}") | $5 | $met |"
}
# CPU per login: the subject's at most `factor` times the floor's.
cpu_row() { # label a b factor target-text
    local met=yes c
    [[ -n ${medcpu[$1,1]:-} ]] || return 0
    for c in 1 16; do [[ $(bench_meets "${medcpu[$2,$c]}" "${medcpu[$1,$c]}" "$(awk -v f="$4" 'BEGIN { print 1 / f }')") == yes ]] || met=no; done
    echo "| $3 | $(bench_ratio "${medcpu[$1,1]}" "${medcpu[$2,1]}") | $(bench_ratio "${medcpu[$1,16]}" "${medcpu[$2,16]}") | $5 | $met |"
}
ratio_row kesu floor "logins/s Kesu-User / floor" 0.9 ">= 0.9"
cpu_row kesu floor "tree CPU per login Kesu-User / floor" 1.15 "<= 1.15"
# Not a target: how much of the service's cost is the size of the image every login forks.
[[ -n ${medcpu[floorimage,1]:-} ]] &&
    echo "| tree CPU per login floor with the service's image / floor | $(bench_ratio "${medcpu[floorimage,1]}" "${medcpu[floor,1]}") | $(bench_ratio "${medcpu[floorimage,16]}" "${medcpu[floor,16]}") | (the image's share) | |"
ratio_row kesu socat "logins/s Kesu-User / socat" 1.1 ">= 1.1"
ratio_row ht floorcrypt "logins/s HT-User sha512 / floor + sha512 check" 0.9 ">= 0.9"
cpu_row ht floorcrypt "tree CPU per login HT-User sha512 / floor + sha512 check" 1.05 "<= 1.05"
if [[ -n ${port[htb]:-} ]]; then
    ratio_row htb floorbcrypt "logins/s HT-User bcrypt / floor + bcrypt check" 0.9 ">= 0.9"
    cpu_row htb floorbcrypt "tree CPU per login HT-User bcrypt / floor + bcrypt check" 1.05 "<= 1.05"
fi
ratio_row ht socat "logins/s HT-User sha512 / socat" 1.0 ">= 1"
# PAM's own cost is its modules': the same account through pam_unix as through the service's own check, and
# the service's share of a PAM login against the floor that makes the same PAM calls.
ratio_row pam os "logins/s PAM / OS-User (same account)" 0.909 ">= 1/1.1"
ratio_row pam floorpam "logins/s PAM / floor + PAM pam_unix" 0.9 ">= 0.9"
cpu_row pam floorpam "tree CPU per login PAM / floor + PAM pam_unix" 1.15 "<= 1.15"
[[ -n ${medcpu[pam,1]:-} ]] &&
    echo "| tree CPU per login PAM / OS-User | $(bench_ratio "${medcpu[pam,1]}" "${medcpu[os,1]}") | $(bench_ratio "${medcpu[pam,16]}" "${medcpu[os,16]}") | (PAM's share) | |"
echo
echo "Rounds: $BENCH_ROUNDS x ${BENCH_SECONDS}s per subject and concurrency, alternating; medians over rounds."
