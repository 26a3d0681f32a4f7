#!/usr/bin/env bash
# Where the listener process's own CPU goes with 16 clients, for the service (Kesu-User), the
# floor and the floor from the service's image (the TLS library loaded), in one run: per subject, the system calls the listener makes per login (perf stat on the
# syscalls tracepoints, the listener alone), then a sampled profile of the listener alone (perf
# record, kernel and user, with call graphs), reported per login. The raw profiles stay in
# PROFILE_OUT (build-bench/listener-profile) for perf report.
# BENCH_SECONDS (3) sets each load's length; PROFILE_FREQ (4000) the sampling rate.
set -euo pipefail
BENCH_SECONDS=${BENCH_SECONDS:-3}
source "$(dirname "$0")/lib.sh"
bench_enter_sandbox "$0" "$@"
type -P perf >/dev/null || bench_die "perf is not installed"

out=${PROFILE_OUT:-$UKESUD_BUILD_DIR/listener-profile}
freq=${PROFILE_FREQ:-4000}
mkdir -p "$out"
work=/tmp/bench-listener-profile
mkdir -p "$work"
engine=$(bench_bin ukesu-demo-engine)
declare -A port pid name=([kesu]="ukesud Kesu-User" [floor]="floor" [floorimage]="floor with the service's image")
bench_start_kesu_and_floor "$work" profkesu
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 \
    -keyout "$work/image-key.pem" -out "$work/image-cert.pem" 2>/dev/null
bench_port
port[floorimage]=$BENCH_PORT
bench_start "$work/floorimage.out" "$(bench_gen bench-floor-login-image)" "${port[floorimage]}" "$engine" \
    "$work/image-cert.pem" "$work/image-key.pem"
pid[floorimage]=$BENCH_PID
for s in kesu floor floorimage; do
    bench_wait_listen "${port[$s]}" "${pid[$s]}" || bench_die "${name[$s]} did not start"
    bench_warm_login "${port[$s]}" -user=bench -password=bench || bench_die "${name[$s]} does not answer logins"
done
sleep 1

load() { # subject
    "$(bench_gen bench-login-load)" -port="${port[$1]}" -concurrency=16 -seconds="$BENCH_SECONDS" \
        -user=bench -password=bench 2>/dev/null || true
}

bench_load_note
for s in kesu floor floorimage; do
    # What a fork copies: the listener's mappings and its resident private pages.
    echo "$s listener: $(wc -l <"/proc/${pid[$s]}/maps") mappings,$(awk '/^(Rss|Anonymous|Private_Dirty):/ { printf " %s %s kB", $1, $2 }' "/proc/${pid[$s]}/smaps_rollup")"
    # System calls: every syscalls:sys_enter_* tracepoint, counted on the listener thread alone.
    perf stat -x, --no-inherit -e 'syscalls:sys_enter_*' -e task-clock -p "${pid[$s]}" -o "$out/$s.syscalls" \
        >/dev/null 2>&1 &
    st=$!
    sleep 0.2
    line=$(load "$s")
    kill -INT "$st" 2>/dev/null || true
    wait "$st" 2>/dev/null || true
    n=$(bench_field "$line" logins)
    echo "$s syscalls: logins=$n rate=$(bench_field "$line" rate)"
    awk -F, -v n="$n" '$1 ~ /^[0-9]/ && $1 > 0 { sub("syscalls:sys_enter_", "", $3); printf "  %-24s %8.2f per login\n", $3, $1 / n }' \
        "$out/$s.syscalls" | sort -k2 -gr
    # A sampled profile of the listener thread alone.
    perf record -q --no-inherit -F "$freq" -g --call-graph dwarf,16384 -p "${pid[$s]}" -o "$out/$s.data" \
        >/dev/null 2>&1 &
    rec=$!
    sleep 0.3
    line=$(load "$s")
    kill -INT "$rec" 2>/dev/null || true
    wait "$rec" 2>/dev/null || true
    n=$(bench_field "$line" logins)
    echo "$n" >"$out/$s.logins"
    echo "$s profile: logins=$n rate=$(bench_field "$line" rate) samples in $out/$s.data"
    cp "/proc/${pid[$s]}/smaps" "$out/$s.smaps"
    # The system calls again with their time and failures (perf trace's summary; it slows the listener).
    perf trace -s --errno-summary -p "${pid[$s]}" -o "$out/$s.trace" >/dev/null 2>&1 &
    tr=$!
    sleep 0.5
    line=$(load "$s")
    kill -INT "$tr" 2>/dev/null || true
    wait "$tr" 2>/dev/null || true
    echo "$s trace: logins=$(bench_field "$line" logins) summary in $out/$s.trace"
    perf script -i "$out/$s.data" -F period,ip,sym,dso 2>/dev/null | "$BENCH_ROOT/bench/profile_split.py" "$n"
done
