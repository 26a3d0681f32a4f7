#!/usr/bin/env bash
# Memory: the idle service's resident size, and what one connection costs, from
# /proc/PID/smaps_rollup (RSS, PSS, and USS = private clean + private dirty), in KiB.
#   Login service: the listener idle, and its connection process while it waits for
#   the login block (16 connections held open, the mean per process), next to the
#   floor's connection process and socat's listener.
#   Log monitor: idle, and the growth per connected client (200 clients), next to the
#   floor and rsyslog; and the peak under 40 clients that each send 15 MiB of a 16 MiB
#   message and stop, with MaxLogBufferedBytes far above it, at its default and at 16M.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_enter_sandbox "$0" "$@"

work=/tmp/bench-memory
mkdir -p "$work"
engine=$(bench_bin ukesu-demo-engine)

mem() { # pid -> "rss pss uss"
    awk '/^Rss:/ { r = $2 } /^Pss:/ { p = $2 } /^Private_(Clean|Dirty):/ { u += $2 }
         END { printf "%d %d %d\n", r, p, u }' "/proc/$1/smaps_rollup"
}
children() { # pid -> child PIDs
    ps -o pid= --ppid "$1" | tr -d ' '
}
# Mean "rss pss uss" over the given PIDs.
mean_mem() {
    local p
    for p in "$@"; do mem "$p"; done | awk '{ r += $1; s += $2; u += $3; n++ }
        END { if (n) printf "%d %d %d\n", r / n, s / n, u / n; else print "0 0 0" }'
}
hold_connections() { # port count: opens COUNT idle connections into HELD
    local i fd
    HELD=()
    for ((i = 0; i < $2; i++)); do
        exec {fd}<>"/dev/tcp/127.0.0.1/$1"
        HELD+=("$fd")
    done
}
release_connections() {
    local fd
    for fd in "${HELD[@]}"; do exec {fd}>&-; done
    HELD=()
}
# Waits (bounded) until PID has COUNT children.
wait_children() { # pid count
    local i
    for ((i = 0; i < 200; i++)); do
        (($(children "$1" | wc -l) >= $2)) && return 0
        sleep 0.05
    done
    return 1
}
row() { # label "rss pss uss"
    read -r r p u <<<"$2"
    echo "| $1 | $r | $p | $u |"
}

echo "## Memory ($(date -u '+%Y-%m-%d %H:%M UTC'), $(bench_load_note))"
echo
echo "| process | RSS KiB | PSS KiB | USS KiB |"
echo "|---|---:|---:|---:|"

bench_port; port=$BENCH_PORT
bench_login_service "$work" benchmem "$port" "AuthenticationMethod = Kesu-User" "HandshakeTimeout = 30"
bench_start "$work/kesu.out" "$(bench_bin ukesud)" "$work/benchmem"
kesu=$BENCH_PID
bench_wait_listen "$port" "$kesu" || bench_die "ukesud did not start: $(cat "$work/kesu.out")"
bench_warm_login "$port" || bench_die "ukesud does not answer logins"
sleep 0.3
row "ukesud login service, idle" "$(mem "$kesu")"
hold_connections "$port" 16
wait_children "$kesu" 16 || echo "warning: fewer than 16 connection processes" >&2
conns=($(children "$kesu"))
row "ukesud connection process (mean of ${#conns[@]}, waiting for the login block)" "$(mean_mem "${conns[@]}")"
release_connections
bench_stop "$kesu"

bench_port; port=$BENCH_PORT
bench_start "$work/floor.out" "$(bench_gen bench-floor-login)" "$port" "$engine"
floor=$BENCH_PID
bench_wait_listen "$port" "$floor" || bench_die "the floor did not start"
row "floor login server, idle" "$(mem "$floor")"
hold_connections "$port" 16
wait_children "$floor" 16 || echo "warning: fewer than 16 floor children" >&2
conns=($(children "$floor"))
row "floor connection process (mean of ${#conns[@]})" "$(mean_mem "${conns[@]}")"
release_connections
bench_stop "$floor"

bench_port; port=$BENCH_PORT
bench_start "$work/floortls.out" "$(bench_gen bench-floor-tls)" "$port" "$engine" \
    "$UKESUD_CERT_DIR/server-cert.pem" "$UKESUD_CERT_DIR/server-key.pem"
floortls=$BENCH_PID
bench_wait_listen "$port" "$floortls" || bench_die "the TLS floor did not start"
row "floor TLS server, idle (OpenSSL with the same key pair loaded)" "$(mem "$floortls")"
bench_stop "$floortls"

bench_port; port=$BENCH_PORT
bench_start "$work/socat.out" socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork,backlog=100,nodelay" "EXEC:$engine -f=0,nofork"
socat=$BENCH_PID
bench_wait_listen "$port" "$socat" || bench_die "socat did not start"
row "socat listener, idle (its connections become the engine at once)" "$(mem "$socat")"
bench_stop "$socat"

# Log monitor: idle, then with 16 clients that have sent their opening messages.
bench_port; port=$BENCH_PORT
mkdir -p "$work/lm"
cat >"$work/lm/benchlm.ini" <<INI
SockPort = $port
ServiceType = logmonitor
LogNamePattern = $work/lm/audit%N.xml
*Daemonize = false
INI
bench_start "$work/lm.out" "$(bench_bin ukesud)" "$work/lm/benchlm"
lm=$BENCH_PID
bench_wait_listen "$port" "$lm" || bench_die "the log monitor did not start: $(cat "$work/lm.out")"
"$(bench_gen bench-log-load)" -port="$port" -file="$work/lm/audit0.xml" -clients=16 -size=4096 -seconds=0.5 >/dev/null
sleep 0.3
idle=$(mem "$lm")
row "ukesud log monitor, idle (after a burst)" "$idle"
hold_connections "$port" 200
sleep 0.5
busy=$(mem "$lm")
release_connections
row "ukesud log monitor, growth per connected client (200 held)" \
    "$(awk -v a="$idle" -v b="$busy" 'BEGIN { split(a, x); split(b, y); printf "%.1f %.1f %.1f", (y[1] - x[1]) / 200, (y[2] - x[2]) / 200, (y[3] - x[3]) / 200 }')"
bench_stop "$lm"

bench_port; port=$BENCH_PORT
bench_start "$work/floorlog.out" "$(bench_gen bench-floor-log)" "$port" "$work/floor-events.xml"
floorlog=$BENCH_PID
bench_wait_listen "$port" "$floorlog" || bench_die "the log floor did not start"
"$(bench_gen bench-log-load)" -port="$port" -file="$work/floor-events.xml" -clients=16 -size=4096 -seconds=0.5 >/dev/null
sleep 0.3
row "floor log server, idle (after a burst)" "$(mem "$floorlog")"
bench_stop "$floorlog"

if rsyslogd=$(type -P rsyslogd); then
    bench_port; port=$BENCH_PORT
    mkdir -p "$work/rsyslog/spool"
    cat >"$work/rsyslog/rsyslog.conf" <<CONF
global(workDirectory="$work/rsyslog/spool" maxMessageSize="8k")
module(load="imtcp")
input(type="imtcp" address="127.0.0.1" port="$port")
template(name="asReceived" type="string" string="%rawmsg%\n")
action(type="omfile" file="$work/rsyslog/events.log" template="asReceived")
CONF
    bench_start "$work/rsyslog.out" "$rsyslogd" -n -f "$work/rsyslog/rsyslog.conf" -i "$work/rsyslog/rsyslogd.pid"
    rs=$BENCH_PID
    bench_wait_listen "$port" "$rs" || bench_die "rsyslog did not start: $(cat "$work/rsyslog.out")"
    "$(bench_gen bench-log-load)" -port="$port" -file="$work/rsyslog/events.log" -clients=16 -size=4096 -seconds=0.5 \
        -protocol=syslog >/dev/null
    sleep 0.3
    row "rsyslog, idle (after a burst)" "$(mem "$rs")"
    bench_stop "$rs"
fi
echo
echo "The demo engine that every subject starts per login is the same program and is not counted."

# Log monitor under clients that each send most of a long message and stop: 40
# clients x 15 MiB of a 16 MiB message, held open. Peak resident size (VmHWM) of
# the monitor with MaxLogBufferedBytes far above it (1024G: nothing bounds the
# held bytes, as before the cap existed), with the default (64M) and with 16M,
# while one real client sends 200-byte events; next to the idle monitor.
vm() { # pid key -> KiB
    awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"
}
stall_clients() { # port count bytes: COUNT connections into STALL_FDS, each writing BYTES of a 16 MiB message
    local i fd
    STALL_FDS=()
    STALL_PIDS=()
    for ((i = 0; i < $2; i++)); do
        exec {fd}<>"/dev/tcp/127.0.0.1/$1"
        # The four opening messages, then the header of a 16 MiB message.
        printf '\x00\x00\x00\x01o\x00\x00\x00\x011\x00\x00\x00\x01b\x00\x00\x00\x01o\x01\x00\x00\x00' >&"$fd"
        head -c "$3" /dev/zero >&"$fd" 2>/dev/null &
        STALL_PIDS+=("$!")
        STALL_FDS+=("$fd")
    done
}
release_stallers() {
    local p fd
    for p in "${STALL_PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    for fd in "${STALL_FDS[@]}"; do exec {fd}>&-; done
    STALL_PIDS=()
    STALL_FDS=()
}
# Waits (at most 30 s) until the peak has not moved for 2 s: the service has read
# all the stallers sent, or holds the rest back.
settle() { # pid
    local i last=0 same=0 now
    for ((i = 0; i < 60; i++)); do
        sleep 0.5
        now=$(vm "$1" VmHWM)
        if ((now == last)); then same=$((same + 1)); else same=0; last=$now; fi
        ((same >= 4 && i >= 8)) && return 0
    done
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo
echo "| log monitor, 40 clients x 15 MiB of a 16 MiB message | bound on held bytes | idle RSS MiB | peak RSS MiB | real client meanwhile, 200 B events/s |"
echo "|---|---:|---:|---:|---:|"
for cap in 1024G 64M 16M; do
    bench_port; port=$BENCH_PORT
    rm -rf "$work/stall"
    mkdir -p "$work/stall"
    cat >"$work/stall/stallmon.ini" <<INI
SockPort = $port
ServiceType = logmonitor
LogNamePattern = $work/stall/audit%N.xml
MaxLogBufferedBytes = $cap
LogRotationSize = 8G
*Daemonize = false
INI
    bench_start "$work/stall.out" "$(bench_bin ukesud)" "$work/stall/stallmon"
    sm=$BENCH_PID
    bench_wait_listen "$port" "$sm" || bench_die "the log monitor did not start: $(cat "$work/stall.out")"
    "$(bench_gen bench-log-load)" -port="$port" -file="$work/stall/audit0.xml" -clients=1 -size=200 -seconds=0.5 >/dev/null
    sleep 0.3
    idle=$(vm "$sm" VmRSS)
    stall_clients "$port" 40 $((15 * 1024 * 1024))
    written="all written"
    line=$("$(bench_gen bench-log-load)" -port="$port" -file="$work/stall/audit0.xml" -clients=1 -size=200 \
           -seconds=1 2>"$work/stall/gen.err") || written="NOT all written: $(tail -1 "$work/stall/gen.err")"
    settle "$sm"
    peak=$(vm "$sm" VmHWM)
    release_stallers
    case $cap in
        1024G) label="MaxLogBufferedBytes = 1024G (nothing bounds it)"; bound="none" ;;
        64M) label="MaxLogBufferedBytes = 64M (default)"; bound="80 MiB" ;;
        16M) label="MaxLogBufferedBytes = 16M"; bound="32 MiB" ;;
    esac
    echo "| $label | $bound | $(mib "$idle") | $(mib "$peak") | $(bench_field "$line" rate), $written |"
    bench_stop "$sm"
done
