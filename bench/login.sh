#!/usr/bin/env bash
# Plain logins end to end (connect, login block, 00 01, the engine's greeting, close) at
# concurrency 1 and 16, side by side in one run:
#   ukesud with Kesu-User, ukesud with HT-User and a sha512-crypt entry,
#   the floor (bench-floor-login: accept, fork, 00 01, exec), the floor with the same
#   crypt check, and socat forking the same engine in inetd mode.
# Every subject sends with TCP_NODELAY, the service's default. Rounds alternate between
# the subjects; the table shows medians over the rounds.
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

subjects=(kesu ht floor floorcrypt socat)
declare -A port name protocol
name=([kesu]="ukesud Kesu-User" [ht]="ukesud HT-User sha512" [floor]="floor" [floorcrypt]="floor + sha512 check"
      [socat]="socat inetd (peer)")
for s in "${subjects[@]}"; do bench_port; port[$s]=$BENCH_PORT; protocol[$s]=kesu; done
protocol[socat]=inetd

bench_login_service "$work" benchkesu "${port[kesu]}" "AuthenticationMethod = Kesu-User"
bench_login_service "$work" benchht "${port[ht]}" "AuthenticationMethod = HT-User($work/users.pw)"
bench_start "$work/kesu.out" "$(bench_bin ukesud)" "$work/benchkesu"
bench_wait_listen "${port[kesu]}" "$BENCH_PID" || bench_die "ukesud (Kesu-User) did not start: $(cat "$work/kesu.out")"
bench_start "$work/ht.out" "$(bench_bin ukesud)" "$work/benchht"
bench_wait_listen "${port[ht]}" "$BENCH_PID" || bench_die "ukesud (HT-User) did not start: $(cat "$work/ht.out")"
bench_start "$work/floor.out" "$(bench_gen bench-floor-login)" "${port[floor]}" "$engine"
bench_wait_listen "${port[floor]}" "$BENCH_PID" || bench_die "the floor did not start"
bench_start "$work/floorcrypt.out" "$(bench_gen bench-floor-login)" "${port[floorcrypt]}" "$engine" "$hash"
bench_wait_listen "${port[floorcrypt]}" "$BENCH_PID" || bench_die "the floor with crypt did not start"
bench_start "$work/socat.out" socat "TCP-LISTEN:${port[socat]},bind=127.0.0.1,reuseaddr,fork,backlog=100,nodelay" \
    "EXEC:$engine -f=0,nofork"
bench_wait_listen "${port[socat]}" "$BENCH_PID" || bench_die "socat did not start"

for s in "${subjects[@]}"; do
    bench_warm_login "${port[$s]}" -protocol="${protocol[$s]}" -user=bench -password="$password" ||
        bench_die "${name[$s]} does not answer logins"
done

echo "## Plain logins ($(date -u '+%Y-%m-%d %H:%M UTC'), $(bench_load_note))"
echo
declare -A rate p50 p99
for conc in 1 16; do
    for ((r = 1; r <= BENCH_ROUNDS; r++)); do
        for s in "${subjects[@]}"; do
            line=$("$(bench_gen bench-login-load)" -port="${port[$s]}" -concurrency="$conc" -seconds="$BENCH_SECONDS" \
                   -protocol="${protocol[$s]}" -user=bench -password="$password" 2>"$work/gen.err") ||
                echo "warning: $s at concurrency $conc: $(tail -1 "$work/gen.err")" >&2
            rate[$s,$conc]+=" $(bench_field "$line" rate)"
            p50[$s,$conc]+=" $(bench_field "$line" p50_ms)"
            p99[$s,$conc]+=" $(bench_field "$line" p99_ms)"
        done
    done
done

declare -A med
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
echo "| ratio (logins/s) | c=1 | c=16 | target | met |"
echo "|---|---:|---:|---|---|"
ratio_row() { # label a b factor target-text
    local met=yes c
    for c in 1 16; do [[ $(bench_meets "${med[$1,$c]}" "${med[$2,$c]}" "$4") == yes ]] || met=no; done
    echo "| $3 | $(bench_ratio "${med[$1,1]}" "${med[$2,1]}") | $(bench_ratio "${med[$1,16]}" "${med[$2,16]}") | $5 | $met |"
}
ratio_row kesu floor "Kesu-User / floor" 0.8 ">= 0.8"
ratio_row kesu socat "Kesu-User / socat" 1.0 ">= 1"
ratio_row ht floorcrypt "HT-User / floor + sha512 check" 0.8 ">= 0.8"
ratio_row ht floor "HT-User / floor" 0.8 ">= 0.8"
ratio_row ht socat "HT-User / socat" 1.0 ">= 1"
echo
echo "Rounds: $BENCH_ROUNDS x ${BENCH_SECONDS}s per subject and concurrency, alternating; medians over rounds."
