#!/usr/bin/env bash
# How much of one CPU the listener process alone uses with 16 clients, for the service (Kesu-User)
# and the floor, rounds alternating: `perf stat --no-inherit` on each listener while its round runs.
# A listener near one CPU bounds the logins/s, whatever its children cost.
# BENCH_ROUNDS (3) and BENCH_SECONDS (2) set the rounds.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_enter_sandbox "$0" "$@"
type -P perf >/dev/null || bench_die "perf is not installed"

work=/tmp/bench-listener-busy
mkdir -p "$work"
declare -A port pid name=([kesu]="ukesud Kesu-User" [floor]="floor")
bench_start_kesu_and_floor "$work" busykesu
for s in kesu floor; do
    bench_wait_listen "${port[$s]}" "${pid[$s]}" || bench_die "${name[$s]} did not start"
    bench_warm_login "${port[$s]}" -user=bench -password=bench || bench_die "${name[$s]} does not answer logins"
done
sleep 2

echo "| subject, round | logins/s | listener CPUs | listener CPU ms per login |"
echo "|---|---:|---:|---:|"
for ((r = 1; r <= BENCH_ROUNDS; r++)); do
    for s in kesu floor; do
        perf stat -x, --no-inherit -e task-clock -p "${pid[$s]}" -o "$work/stat" >/dev/null 2>&1 &
        st=$!
        line=$("$(bench_gen bench-login-load)" -port="${port[$s]}" -concurrency=16 -seconds="$BENCH_SECONDS" \
               -user=bench -password=bench 2>/dev/null || true)
        kill -INT "$st" 2>/dev/null || true
        wait "$st" 2>/dev/null || true
        ms=$(awk -F, '/task-clock/ { print $1 }' "$work/stat")
        awk -v s="${name[$s]}" -v r="$r" -v rate="$(bench_field "$line" rate)" -v n="$(bench_field "$line" logins)" \
            -v ms="$ms" -v secs="$BENCH_SECONDS" \
            'BEGIN { printf "| %s, %d | %.1f | %.2f | %.3f |\n", s, r, rate, ms / 1000 / secs, (n > 0 ? ms / n : 0) }'
    done
done
