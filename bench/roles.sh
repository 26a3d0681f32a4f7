#!/usr/bin/env bash
# Where a plain login's cost falls, per role: the listener, the connection process up to the
# engine's exec (and the process that becomes the engine, before it executes it), and the
# engine from its exec. One `perf record` per subject and round on its listener, following
# every process it starts: a sample per minor fault and one per 100 µs of CPU time. Subjects:
# ukesud with Kesu-User and the bound floor (bench-floor-login), rounds alternating.
# BENCH_ROUNDS (3) and BENCH_SECONDS (2) set the rounds; ROLES_CONCURRENCY (1) the clients.
# `ROLES_BUILDS="name=path/to/ukesud ..."` adds a service subject per named build.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_enter_sandbox "$0" "$@"
type -P perf >/dev/null || bench_die "perf is not installed"

work=/tmp/bench-roles
mkdir -p "$work"
engine=$(bench_bin ukesu-demo-engine)
conc=${ROLES_CONCURRENCY:-1}
declare -A port name pid binary
subjects=(kesu)
name[kesu]="ukesud Kesu-User"
binary[kesu]=$(bench_bin ukesud)
for build in ${ROLES_BUILDS:-}; do
    s=${build%%=*}
    subjects+=("$s")
    name[$s]="ukesud Kesu-User ($s)"
    binary[$s]=${build#*=}
done
subjects+=(floor)
name[floor]="floor"

for s in "${subjects[@]}"; do
    bench_port
    port[$s]=$BENCH_PORT
    if [[ $s == floor ]]; then
        bench_start "$work/$s.out" "$(bench_gen bench-floor-login)" "${port[$s]}" "$engine"
    else
        bench_login_service "$work" "roles$s" "${port[$s]}" "AuthenticationMethod = Kesu-User"
        bench_start "$work/$s.out" "${binary[$s]}" "$work/roles$s"
    fi
    pid[$s]=$BENCH_PID
    bench_wait_listen "${port[$s]}" "$BENCH_PID" || bench_die "${name[$s]} did not start: $(cat "$work/$s.out")"
    bench_warm_login "${port[$s]}" -user=bench -password=bench || bench_die "${name[$s]} does not answer logins"
done

# Sums the samples per role: "listener_ms listener_faults conn_ms conn_faults engine_ms engine_faults".
per_role() { # perf-data listener-pid logins
    perf script -i "$1" -F pid,comm,event,period 2>/dev/null | awk -v l="$2" -v n="$3" '
        {
            ev = $NF; period = $(NF - 1); pid = $(NF - 2); comm = $1
            sub(/:$/, "", ev)
            role = (pid == l) ? "l" : (comm ~ /^ukesu-demo-engi/ ? "e" : "c")
            if (ev ~ /^minor-faults/) f[role] += period; else t[role] += period
        }
        END { printf "%.3f %.1f %.3f %.1f %.3f %.1f\n", t["l"] / 1e6 / n, f["l"] / n, t["c"] / 1e6 / n, f["c"] / n,
                     t["e"] / 1e6 / n, f["e"] / n }'
}

echo "## Cost per role of a plain login (c=$conc, $(date -u '+%Y-%m-%d %H:%M UTC'), $(bench_load_note))"
echo
declare -A fig
for ((r = 1; r <= BENCH_ROUNDS; r++)); do
    for s in "${subjects[@]}"; do
        perf record -q -e minor-faults/period=1/ -e task-clock/period=100000/ -p "${pid[$s]}" -o "$work/perf.data" \
            2>/dev/null >/dev/null &
        rec=$!
        sleep 0.3
        line=$("$(bench_gen bench-login-load)" -port="${port[$s]}" -concurrency="$conc" -seconds="$BENCH_SECONDS" \
               -user=bench -password=bench 2>/dev/null) || true
        sleep 0.1
        kill -INT "$rec" 2>/dev/null || true
        wait "$rec" 2>/dev/null || true
        read -r -a values < <(per_role "$work/perf.data" "${pid[$s]}" "$(bench_field "$line" logins)")
        for i in 0 1 2 3 4 5; do fig[$s,$i]+=" ${values[$i]}"; done
    done
done

echo "| subject, per login | listener CPU ms | listener faults | connection process CPU ms | connection process faults | engine CPU ms | engine faults |"
echo "|---|---:|---:|---:|---:|---:|---:|"
for s in "${subjects[@]}"; do
    row="| ${name[$s]} "
    # shellcheck disable=SC2086
    for i in 0 1 2 3 4 5; do row+="| $(bench_median ${fig[$s,$i]}) "; done
    echo "$row|"
done
echo
echo "Connection process: from the fork to the engine's exec, the process that becomes the engine included."
echo "Rounds: $BENCH_ROUNDS x ${BENCH_SECONDS}s per subject, alternating; medians over rounds."
