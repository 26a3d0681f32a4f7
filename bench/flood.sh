#!/usr/bin/env bash
# Floods from many sources against the login service and the log monitor, each subject
# with its defaults, side by side in one run:
#   1. idle: FLOOD_SOURCES (60) addresses 127.0.0.2... open FLOOD_RATE (1000) connections/s in
#      all for FLOOD_SECONDS (10) s and say nothing; a real client logs in from 127.0.0.1 again
#      and again, alone first, then from the flood's second second on;
#   2. one byte: the same, each connection saying one byte of a login block and then nothing;
#   3. held logins: 1,500 Kesu-User logins from one address, each accepted one held without a
#      word to its engine; the peak number of engines;
#   4. log monitor: 4,096 idle log clients from one address, then a real ukesu-logger from
#      another: its exit status, whether and when its event is in the audit file, /metrics;
#   5. IPv6: 1,500 addresses of one /64 at 300/s, one byte each; the peak connection processes;
#   6. penalty eviction: a source penalised for 12 s after a failed login, then 4,100 failed
#      logins from 4,100 other addresses (and, for a subject that charges them, 20,000
#      connections from 20,000 more addresses that close before a byte): for how long the
#      penalised source is still refused.
# Subjects: this build ("after"), and the service at FLOOD_BEFORE (the ukesud program of an
# earlier build, with that build's ukesu-logger beside it) when it is set. FLOOD_VARIANTS adds subjects of this build with other
# settings: "name=Key:value,Key:value name2=...". FLOOD_SETTINGS ("Key:value,Key:value") sets properties for
# every subject, the earlier build's too. FLOOD_SCENARIOS (default "1 2 3 4 5 6")
# picks scenarios. Everything runs in a network namespace of its own inside the sandbox, in
# which fd00:5::/64 is local on the loopback device.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_enter_sandbox "$0" "$@"
if [[ -z "${FLOOD_NETNS:-}" ]]; then
    export FLOOD_NETNS=1
    exec unshare -n -- "$0" "$@"
fi
ip link set lo up
ip -6 route add local fd00:5::/64 dev lo

FLOOD_RATE=${FLOOD_RATE:-1000}
FLOOD_SECONDS=${FLOOD_SECONDS:-10}
FLOOD_SOURCES=${FLOOD_SOURCES:-60}
FLOOD_SCENARIOS=${FLOOD_SCENARIOS:-1 2 3 4 5 6}
work=/tmp/bench-flood
mkdir -p "$work"
ulimit -n "$(ulimit -Hn)"

subjects=(after)
declare -A bin=([after]="$(bench_bin ukesud)") logger=([after]="$(bench_bin ukesu-logger)") extra=([after]="")
if [[ -n "${FLOOD_BEFORE:-}" ]]; then
    subjects=(before after)
    bin[before]=$FLOOD_BEFORE
    logger[before]=$(dirname "$FLOOD_BEFORE")/ukesu-logger  # its own log client, as it was then
    extra[before]=""
fi
for v in ${FLOOD_VARIANTS:-}; do
    name=${v%%=*}
    subjects+=("$name")
    bin[$name]=$(bench_bin ukesud)
    logger[$name]=$(bench_bin ukesu-logger)
    extra[$name]=$(tr ',' '\n' <<<"${v#*=}" | sed 's/:/ = /')
done

common=$(tr ',' '\n' <<<"${FLOOD_SETTINGS:-}" | sed 's/:/ = /')

in_scenario() { [[ " $FLOOD_SCENARIOS " == *" $1 "* ]]; }

# Starts a service for SUBJECT named NAME with extra lines; sets SVC_PORT and SVC_PID.
start_service() { # subject name lines...
    local s=$1 name=$2; shift 2
    bench_port; SVC_PORT=$BENCH_PORT
    bench_login_service "$work" "$name" "$SVC_PORT" "$@" "$common" "${extra[$s]}"
    bench_start "$work/$name.out" "${bin[$s]}" "$work/$name"
    SVC_PID=$BENCH_PID
    bench_wait_listen "$SVC_PORT" "$SVC_PID" || bench_die "$name did not start: $(cat "$work/$name.out")"
}

# Samples until the file STOP appears: the peak of COUNT-COMMAND's output goes to OUT.
sample_peak() { # stop out command...
    local stop=$1 out=$2 peak=0 n
    shift 2
    while [[ ! -e $stop ]]; do
        n=$("$@" || true)
        ((n > peak)) && peak=$n
        sleep 0.1
    done
    echo "$peak" >"$out"
}
# The listener's children, read at one go from the kernel's list of them: a scan of /proc, in the order of
# process IDs, would see both a process that ends during the scan and the one forked in its place.
children() { # pid
    local list
    { read -r -a list <"/proc/$1/task/$1/children"; } 2>/dev/null || true
    echo "${#list[@]}"
}
# Of those, the connection processes before their engine: the children with no child of their own.
before_engine() { # pid
    local list c n=0 first fd
    read -r -a list <"/proc/$1/task/$1/children" || true
    for c in "${list[@]}"; do
        { exec {fd}<"/proc/$c/task/$c/children"; } 2>/dev/null || continue  # gone already
        first=""
        read -r first <&"$fd" || true
        exec {fd}<&-
        [[ -z $first ]] && n=$((n + 1))
    done
    echo "$n"
}
# The value of a sample in the service's /metrics, asked from 127.0.0.250 until it answers (bounded);
# "-" when it has none.
metric() { # port series
    local text="" i
    for ((i = 0; i < 40; i++)); do
        text=$(curl -s -m 2 --interface 127.0.0.250 "http://127.0.0.1:$1/metrics" || true)
        [[ -n $text ]] && break
        sleep 0.25
    done
    awk -v s="$2" '$1 == s { v = $2 } END { print (v == "" ? "-" : v) }' <<<"$text"
}
# Engines serving connections on PORT: counted by their sockets, in this network namespace only, since
# other programs on the host may run the same demo engine.
engines() { # port
    ss -Htnp state established "sport = :$1" | grep -o 'ukesu-demo-engi",pid=[0-9]*' | sort -u | wc -l
}
peak_rss_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# Waits (bounded) until the listener PID has no connection process left.
drain() { # pid
    local i
    for ((i = 0; i < 150; i++)); do
        (($(pgrep -c -P "$1" || true) == 0)) && return 0
        sleep 0.1
    done
}

served() { # logins errors
    awk -v l="$1" -v e="$2" 'BEGIN { if (l + e == 0) print "0.0"; else printf "%.1f\n", 100 * l / (l + e) }'
}

# Scenarios 1 and 2: one row per subject.
flood_rows() { # title speak
    local title=$1 speak=$2 s quiet victim flood
    echo "### $title ($(date -u '+%Y-%m-%d %H:%M UTC'), $(bench_load_note))"
    echo
    echo "$FLOOD_SOURCES sources (127.0.0.2 on), $FLOOD_RATE connections/s in all for $FLOOD_SECONDS s$([[ $speak == 0 ]] && echo ", silent" || echo ", $speak byte each"); victim: one client"
    echo "logging in from 127.0.0.1 again and again, alone for $((FLOOD_SECONDS - 2)) s, then from the flood's second second on."
    echo
    echo "| subject | quiet logins | quiet p99 ms | flooded logins | failed | served % | p50 ms | p99 ms | p99 / quiet p99 | peak processes | peak before their engine | listener peak RSS KiB | flood opened | closed by the service | refused (MaxStartups) | ended for a source with fewer |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for s in "${subjects[@]}"; do
        start_service "$s" "flood$s$speak" "AuthenticationMethod = Kesu-User"
        bench_warm_login "$SVC_PORT" || bench_die "no login on $s"
        quiet=$("$(bench_gen bench-login-load)" -port="$SVC_PORT" -seconds=$((FLOOD_SECONDS - 2)))
        rm -f "$work/stop"
        sample_peak "$work/stop" "$work/peak" children "$SVC_PID" &
        local sampler=$!
        sample_peak "$work/stop" "$work/peak-login" before_engine "$SVC_PID" &
        local sampler2=$!
        "$(bench_gen bench-flood)" -port="$SVC_PORT" -source=127.0.0.2 -sources="$FLOOD_SOURCES" -rate="$FLOOD_RATE" \
            -seconds="$FLOOD_SECONDS" -speak="$speak" >"$work/flood.line" 2>&1 &
        local flooder=$!
        sleep 1
        victim=$("$(bench_gen bench-login-load)" -port="$SVC_PORT" -seconds=$((FLOOD_SECONDS - 2)) 2>"$work/victim.err") || true
        wait "$flooder" || true
        touch "$work/stop"
        wait "$sampler" "$sampler2" || true
        flood=$(cat "$work/flood.line")
        local ql qp vl ve capped ended
        capped=$(metric "$SVC_PORT" 'ukesud_connections_refused_total{reason="global_cap"}')
        ended=$(metric "$SVC_PORT" 'ukesud_connections_refused_total{reason="displaced"}')
        ql=$(bench_field "$quiet" logins); qp=$(bench_field "$quiet" p99_ms)
        vl=$(bench_field "$victim" logins); ve=$(bench_field "$victim" errors)
        echo "| $s | $ql | $qp | ${vl:-0} | ${ve:-0} | $(served "${vl:-0}" "${ve:-0}") | $(bench_field "$victim" p50_ms) | $(bench_field "$victim" p99_ms) | $(bench_ratio "$(bench_field "$victim" p99_ms)" "$qp") | $(cat "$work/peak") | $(cat "$work/peak-login") | $(peak_rss_kib "$SVC_PID") | $(bench_field "$flood" opened) | $(bench_field "$flood" closed_by_service) | $capped | $ended |"
        bench_stop "$SVC_PID"
        drain "$SVC_PID"
    done
    echo
}

held_logins() {
    local s out
    echo "### 1,500 held Kesu-User logins from one address ($(date -u '+%Y-%m-%d %H:%M UTC'), $(bench_load_note))"
    echo
    echo "From 127.0.0.2 at 300 logins/s, 16 at a time; every accepted login is held, never a word to its engine."
    echo
    echo "| subject | accepted | refused | failed | peak engines |"
    echo "|---|---:|---:|---:|---:|"
    for s in "${subjects[@]}"; do
        start_service "$s" "held$s" "AuthenticationMethod = Kesu-User" "HandshakeTimeout = 20"
        rm -f "$work/stop"
        sample_peak "$work/stop" "$work/peak" engines "$SVC_PORT" &
        local sampler=$!
        out=$("$(bench_gen bench-flood)" -port="$SVC_PORT" -mode=login -rate=300 -total=1500 -seconds=8 -threads=16)
        touch "$work/stop"
        wait "$sampler" || true
        echo "| $s | $(bench_field "$out" accepted) | $(bench_field "$out" refused) | $(bench_field "$out" failed) | $(cat "$work/peak") |"
        bench_stop "$SVC_PID"
    done
    echo
}

log_monitor() {
    local s dir t0 ms status found metrics
    echo "### 4,096 idle log clients from one address ($(date -u '+%Y-%m-%d %H:%M UTC'), $(bench_load_note))"
    echo
    echo "From 127.0.0.2, 2,000 connections/s, each held without a byte; 3 s in, ukesu-logger sends one event from"
    echo "127.0.0.1 and a scraper asks for /metrics from 127.0.0.3."
    echo
    echo "| subject | flood opened | closed by the service | ukesu-logger status | event in the file after | /metrics answered |"
    echo "|---|---:|---:|---:|---:|---|"
    for s in "${subjects[@]}"; do
        dir=$work/mon$s
        rm -rf "$dir"; mkdir -p "$dir"
        start_service "$s" "mon$s" "ServiceType = logmonitor" "LogNamePattern = $dir/audit%N.xml"
        "$(bench_gen bench-flood)" -port="$SVC_PORT" -source=127.0.0.2 -rate=2000 -total=4096 -seconds=6 >"$work/flood.line" 2>&1 &
        local flooder=$!
        sleep 3
        t0=$(date +%s%N)
        status=0
        "${logger[$s]}" "$SVC_PORT" "<real-event/>" 2>/dev/null || status=$?
        metrics=$(curl -s -m 1 --interface 127.0.0.3 "http://127.0.0.1:$SVC_PORT/metrics" | grep -c '^ukesud_logmon_clients' || true)
        found=no
        for ((i = 0; i < 150; i++)); do
            if grep -q "<real-event/>" "$dir"/audit*.xml 2>/dev/null; then found=yes; break; fi
            sleep 0.01
        done
        ms=$(( ($(date +%s%N) - t0) / 1000000 ))
        wait "$flooder" || true
        local flood
        flood=$(cat "$work/flood.line")
        echo "| $s | $(bench_field "$flood" opened) | $(bench_field "$flood" closed_by_service) | $status | $([[ $found == yes ]] && echo "$ms ms" || echo "not within 1.5 s") | $([[ $metrics -gt 0 ]] && echo yes || echo no) |"
        bench_stop "$SVC_PID"
    done
    echo
}

ipv6_site() {
    local s out
    echo "### One IPv6 /64, 1,500 addresses ($(date -u '+%Y-%m-%d %H:%M UTC'), $(bench_load_note))"
    echo
    echo "Each connection from its own address of fd00:5::/64, 300/s, one byte each and then nothing."
    echo
    echo "| subject | opened | closed by the service | peak processes |"
    echo "|---|---:|---:|---:|"
    for s in "${subjects[@]}"; do
        start_service "$s" "six$s" "ListenAddress = ::" "HandshakeTimeout = 20"
        rm -f "$work/stop"
        sample_peak "$work/stop" "$work/peak" children "$SVC_PID" &
        local sampler=$!
        out=$("$(bench_gen bench-flood)" -port="$SVC_PORT" -v6=fd00:5:: -rate=300 -total=1500 -seconds=6 -speak=1)
        touch "$work/stop"
        wait "$sampler" || true
        echo "| $s | $(bench_field "$out" opened) | $(bench_field "$out" closed_by_service) | $(cat "$work/peak") |"
        bench_stop "$SVC_PID"
        drain "$SVC_PID"
    done
    echo
}

# True when a login from SOURCE is refused before any verdict (the penalty holds).
penalised() { # port source
    ! "$(bench_gen bench-login-load)" -port="$1" -source="$2" -user=kesu -password=kesu-secret -seconds=0.05 >/dev/null 2>&1
}

penalty_eviction() {
    local s start out held elapsed
    echo "### Penalty eviction ($(date -u '+%Y-%m-%d %H:%M UTC'), $(bench_load_note))"
    echo
    echo "OS-User, PerSourcePenalties = authfail:12s min:12s max:60s. 127.0.0.9 fails one login (a 12 s"
    echo "penalty), then 4,100 other addresses fail one login each, then 20,000 more connect and close"
    echo "before a byte; 127.0.0.9 is tried every half second until it is let in."
    echo
    echo "| subject | refused right after the 4,100 | refused right after the 20,000 | let in after (s of its 12 s) |"
    echo "|---|---|---|---:|"
    for s in "${subjects[@]}"; do
        start_service "$s" "pen$s" "AuthenticationMethod = OS-User" "PerSourcePenalties = authfail:12s min:12s max:60s"
        "$(bench_gen bench-login-load)" -port="$SVC_PORT" -source=127.0.0.9 -user=kesu -password=wrong -refused -seconds=0.01 >/dev/null 2>&1 || true
        start=$(date +%s%N)
        "$(bench_gen bench-flood)" -port="$SVC_PORT" -mode=login -user=kesu -password=wrong -source=127.1.0.1 -sources=4100 \
            -total=4100 -rate=4000 -seconds=30 -threads=16 >/dev/null
        local first=no second=no
        penalised "$SVC_PORT" 127.0.0.9 && first=yes
        "$(bench_gen bench-flood)" -port="$SVC_PORT" -mode=close -source=127.2.0.1 -sources=20000 -total=20000 -rate=10000 \
            -seconds=10 >/dev/null
        penalised "$SVC_PORT" 127.0.0.9 && second=yes
        for ((i = 0; i < 60; i++)); do
            penalised "$SVC_PORT" 127.0.0.9 || break
            sleep 0.5
        done
        elapsed=$(awk -v a="$start" -v b="$(date +%s%N)" 'BEGIN { printf "%.1f\n", (b - a) / 1e9 }')
        echo "| $s | $first | $second | $elapsed |"
        bench_stop "$SVC_PID"
        drain "$SVC_PID"
    done
    echo
}

echo "## Floods from many sources"
echo
in_scenario 1 && flood_rows "Idle connections from $FLOOD_SOURCES addresses" 0
in_scenario 2 && flood_rows "One byte and then nothing, from $FLOOD_SOURCES addresses" 1
in_scenario 3 && held_logins
in_scenario 4 && log_monitor
in_scenario 5 && ipv6_site
in_scenario 6 && penalty_eviction
exit 0
