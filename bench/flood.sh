#!/usr/bin/env bash
# A flood of idle connections from one address (127.0.0.2) against a victim logging in
# from another (127.0.0.1), side by side: the service with its default admission caps,
# with tight caps (PerSourceMaxStartups 32, MaxStartups 64:30:128), and with the caps
# lifted (as it was before it had them). Reports the
# victim's login latency p50/p99 and failed logins, and the peak number of connection
# processes, sampled every 0.1 s. FLOOD_RATE (400 connections/s) and FLOOD_SECONDS (6)
# set the flood; HandshakeTimeout is the default 5 s, so without caps about
# rate x 5 s processes pile up.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_enter_sandbox "$0" "$@"

FLOOD_RATE=${FLOOD_RATE:-400}
FLOOD_SECONDS=${FLOOD_SECONDS:-6}
work=/tmp/bench-flood
mkdir -p "$work"

subjects=(defaults tight uncapped)
declare -A port=() pid=()
declare -A settings=([defaults]="" [tight]="PerSourceMaxStartups = 32
MaxStartups = 64:30:128" [uncapped]="MaxStartups = 1000000
PerSourceMaxStartups = none")
for s in "${subjects[@]}"; do
    bench_port; port[$s]=$BENCH_PORT
    bench_login_service "$work" "flood$s" "${port[$s]}" "AuthenticationMethod = Kesu-User" "${settings[$s]}"
done
for s in "${subjects[@]}"; do
    bench_start "$work/$s.out" "$(bench_bin ukesud)" "$work/flood$s"
    pid[$s]=$BENCH_PID
    bench_wait_listen "${port[$s]}" "$BENCH_PID" || bench_die "ukesud ($s) did not start: $(cat "$work/$s.out")"
    bench_warm_login "${port[$s]}" || bench_die "no login on the $s service"
done

# Connection processes of the listener PID, sampled until the file STOP appears; the peak goes to OUT.
sample_peak() { # pid stop out
    local peak=0 n
    while [[ ! -e $2 ]]; do
        n=$(pgrep -c -P "$1" || true)
        ((n > peak)) && peak=$n
        sleep 0.1
    done
    echo "$peak" >"$3"
}

echo "## Idle flood from one address ($(date -u '+%Y-%m-%d %H:%M UTC'), $(bench_load_note))"
echo
echo "Flood: $FLOOD_RATE idle connections/s from 127.0.0.2 for $FLOOD_SECONDS s; victim: 2 clients logging in"
echo "from 127.0.0.1 again and again for the flood's last $((FLOOD_SECONDS - 1)) s."
echo
echo "| caps | victim logins | failed | p50 ms | p99 ms | peak processes | flood opened | closed by the service |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
for s in "${subjects[@]}"; do
    # Alone first: the floor the flood is measured against.
    alone=$("$(bench_gen bench-login-load)" -port="${port[$s]}" -concurrency=2 -seconds=$((FLOOD_SECONDS - 1)))
    echo "| $s, no flood | $(bench_field "$alone" logins) | $(bench_field "$alone" errors) | $(bench_field "$alone" p50_ms) | $(bench_field "$alone" p99_ms) | | | |"

    rm -f "$work/stop" "$work/peak"
    sample_peak "${pid[$s]}" "$work/stop" "$work/peak" &
    sampler=$!
    "$(bench_gen bench-flood)" -port="${port[$s]}" -rate="$FLOOD_RATE" -seconds="$FLOOD_SECONDS" >"$work/flood.line" 2>&1 &
    flooder=$!
    sleep 1
    victim=$("$(bench_gen bench-login-load)" -port="${port[$s]}" -concurrency=2 -seconds=$((FLOOD_SECONDS - 1)) \
             2>"$work/victim.err") || true
    wait "$flooder" || true
    touch "$work/stop"
    wait "$sampler" || true
    flood=$(cat "$work/flood.line")
    echo "| $s, flooded | $(bench_field "$victim" logins) | $(bench_field "$victim" errors) | $(bench_field "$victim" p50_ms) | $(bench_field "$victim" p99_ms) | $(cat "$work/peak") | $(bench_field "$flood" opened) | $(bench_field "$flood" closed_by_service) |"
    # Let the flood's processes time out before the next subject.
    for ((i = 0; i < 100; i++)); do
        (($(pgrep -c -P "${pid[$s]}" || true) == 0)) && break
        sleep 0.1
    done
done
