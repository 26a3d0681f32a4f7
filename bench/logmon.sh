#!/usr/bin/env bash
# The log monitor: events/s and MB/s of event data with 1 and 16 clients and events of
# 200 bytes and 4 KiB, side by side in one run:
#   ukesud as a log monitor (audit file in the sandbox's /tmp, a tmpfs),
#   the floor bench-floor-log (a select loop appending each frame's payload to a file),
#   rsyslog with its own configuration receiving the same events as octet-counted
#   syslog over TCP and writing each message and a line feed to a file.
# Each event takes the same number of bytes in every file. A round ends when the file
# holds every event sent; every round starts its subject afresh on an empty file, which
# the service never rotates (a fast machine writes gigabytes a second).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_enter_sandbox "$0" "$@"

work=/tmp/bench-logmon
mkdir -p "$work"
rsyslogd=$(type -P rsyslogd || true)
subjects=(kesu floor)
[[ -n $rsyslogd ]] && subjects+=(rsyslog)
declare -A name=([kesu]="ukesud log monitor" [floor]="floor (select loop)" [rsyslog]="rsyslog imtcp (peer)")

# Starts subject S on a fresh port and an empty file; sets PORT, FILE and PID.
start_subject() {
    local s=$1
    rm -rf "${work:?}/$s"
    mkdir -p "$work/$s"
    bench_port
    PORT=$BENCH_PORT
    case $s in
        kesu)
            cat >"$work/$s/benchlm.ini" <<INI
SockPort = $PORT
ServiceType = logmonitor
LogNamePattern = $work/$s/audit%N.xml
LogRotationSize = 1024G
*Daemonize = false
INI
            FILE=$work/$s/audit0.xml
            bench_start "$work/$s.out" "$(bench_bin ukesud)" "$work/$s/benchlm"
            ;;
        floor)
            FILE=$work/$s/events.xml
            bench_start "$work/$s.out" "$(bench_gen bench-floor-log)" "$PORT" "$FILE"
            ;;
        rsyslog)
            FILE=$work/$s/events.log
            mkdir -p "$work/$s/spool"
            cat >"$work/$s/rsyslog.conf" <<CONF
global(workDirectory="$work/$s/spool" maxMessageSize="8k")
module(load="imtcp")
input(type="imtcp" address="127.0.0.1" port="$PORT")
template(name="asReceived" type="string" string="%rawmsg%\n")
action(type="omfile" file="$FILE" template="asReceived")
CONF
            bench_start "$work/$s.out" "$rsyslogd" -n -f "$work/$s/rsyslog.conf" -i "$work/$s/rsyslogd.pid"
            ;;
    esac
    PID=$BENCH_PID
    bench_wait_listen "$PORT" "$PID" || bench_die "${name[$s]} did not start: $(cat "$work/$s.out")"
}

stop_subject() { # s
    bench_stop "$PID"
    rm -rf "${work:?}/$1"
}

echo "## Log monitor ($(date -u '+%Y-%m-%d %H:%M UTC'), $(bench_load_note))"
echo
declare -A rate mbps med medmb
scenarios=("1 200" "16 200" "1 4096" "16 4096")
for sc in "${scenarios[@]}"; do
    read -r clients size <<<"$sc"
    for ((r = 1; r <= BENCH_ROUNDS; r++)); do
        for s in "${subjects[@]}"; do
            start_subject "$s"
            protocol=frame
            [[ $s == rsyslog ]] && protocol=syslog
            line=$("$(bench_gen bench-log-load)" -port="$PORT" -file="$FILE" -clients="$clients" -size="$size" \
                   -seconds="$BENCH_SECONDS" -protocol=$protocol 2>"$work/gen.err") ||
                echo "warning: $s with $clients clients, $size bytes: $(tail -1 "$work/gen.err")" >&2
            rate[$s,$sc]+=" $(bench_field "$line" rate)"
            mbps[$s,$sc]+=" $(bench_field "$line" mbps)"
            stop_subject "$s"
        done
    done
done

header="| subject |"
rule="|---|"
for sc in "${scenarios[@]}"; do
    read -r clients size <<<"$sc"
    header+=" $clients x $size B events/s | MB/s |"
    rule+="---:|---:|"
done
echo "$header"
echo "$rule"
for s in "${subjects[@]}"; do
    row="| ${name[$s]} |"
    for sc in "${scenarios[@]}"; do
        # shellcheck disable=SC2086
        med[$s,$sc]=$(bench_median ${rate[$s,$sc]})
        # shellcheck disable=SC2086
        row+=" ${med[$s,$sc]} | $(bench_median ${mbps[$s,$sc]}) |"
    done
    echo "$row"
done
echo
header="| ratio (events/s) |"
rule="|---|"
for sc in "${scenarios[@]}"; do
    read -r clients size <<<"$sc"
    header+=" $clients x $size B |"
    rule+="---:|"
done
echo "$header target | met |"
echo "$rule---|---|"
for peer in floor rsyslog; do
    [[ -n ${med[$peer,1 200]:-} ]] || continue
    row="| ukesud / ${name[$peer]} |"
    met=yes
    for sc in "${scenarios[@]}"; do
        read -r clients size <<<"$sc"
        # Against the floor: at least its rate with 16 clients, 0.9 of it with one; against rsyslog, at least its rate.
        factor=1.0
        [[ $peer == floor && $clients == 1 ]] && factor=0.9
        row+=" $(bench_ratio "${med[kesu,$sc]}" "${med[$peer,$sc]}") |"
        [[ $(bench_meets "${med[kesu,$sc]}" "${med[$peer,$sc]}" "$factor") == yes ]] || met=no
    done
    target=">= 1"
    [[ $peer == floor ]] && target=">= 0.9 (1 client), >= 1 (16)"
    echo "$row $target | $met |"
done
[[ -n $rsyslogd ]] || echo "rsyslog is not installed: no peer row."
echo
echo "Rounds: $BENCH_ROUNDS x ${BENCH_SECONDS}s of sending per subject and scenario, alternating; medians over rounds."
