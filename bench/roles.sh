#!/usr/bin/env bash
# Where a plain Kesu-User login's cost falls, for builds of the service side by side with the
# bound floor (bench-floor-login), rounds alternating between the subjects:
#   the whole process tree's CPU time and minor faults per login (perf stat, as login.sh
#   counts them) with 1 and 16 clients, and logins/s;
#   per role with 1 client, from one `perf record` on the listener following every process it
#   starts (a sample per minor fault, one per 100 µs of CPU): the listener, the connection
#   process up to the engine's exec (the process that becomes the engine included, before its
#   exec) and the engine from its exec.
# The service subject is this build's ukesud; `ROLES_BUILDS="name=/path/to/ukesud ..."` adds one
# per named build (each lever of a change measured alone in the same run).
# BENCH_ROUNDS (3) and BENCH_SECONDS (2) set the rounds.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_enter_sandbox "$0" "$@"
type -P perf >/dev/null || bench_die "perf is not installed"

work=/tmp/bench-roles
mkdir -p "$work"
engine=$(bench_bin ukesu-demo-engine)
declare -A port name pid binary
subjects=(kesu)
name[kesu]="ukesud (this build)"
binary[kesu]=$(bench_bin ukesud)
for build in ${ROLES_BUILDS:-}; do
    s=${build%%=*}
    subjects+=("$s")
    name[$s]="ukesud ($s)"
    binary[$s]=${build#*=}
    [[ -x ${binary[$s]} ]] || bench_die "no build at ${binary[$s]}"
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
# The account files the sandbox wrote are old enough not to be read again at every login.
sleep 2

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

load() { # subject concurrency
    "$(bench_gen bench-login-load)" -port="${port[$1]}" -concurrency="$2" -seconds="$BENCH_SECONDS" \
        -user=bench -password=bench 2>/dev/null || true
}

echo "## Cost of a plain login, per build and per role ($(date -u '+%Y-%m-%d %H:%M UTC'), $(bench_load_note))"
echo
declare -A rate cpu faults fig medcpu medfaults
for ((r = 1; r <= BENCH_ROUNDS; r++)); do
    for conc in 1 16; do
        for s in "${subjects[@]}"; do
            line=$(bench_tree_measure "${pid[$s]}" "$work/tree.csv" load "$s" "$conc")
            rate[$s,$conc]+=" $(bench_field "$line" rate)"
            read -r c f < <(bench_tree_per_login "$work/tree.csv" "$(bench_field "$line" logins)"; echo)
            cpu[$s,$conc]+=" ${c:-nan}" faults[$s,$conc]+=" ${f:-nan}"
        done
    done
    for s in "${subjects[@]}"; do
        perf record -q -e minor-faults/period=1/ -e task-clock/period=100000/ -p "${pid[$s]}" -o "$work/perf.data" \
            >/dev/null 2>&1 &
        rec=$!
        sleep 0.3
        line=$(load "$s" 1)
        sleep 0.1
        kill -INT "$rec" 2>/dev/null || true
        wait "$rec" 2>/dev/null || true
        read -r -a values < <(per_role "$work/perf.data" "${pid[$s]}" "$(bench_field "$line" logins)")
        for i in 0 1 2 3 4 5; do fig[$s,$i]+=" ${values[$i]}"; done
    done
done

bench_tree_table "${subjects[@]}"
echo
echo "| subject | c=1 logins/s | c=16 logins/s | c=1 CPU / floor | c=16 CPU / floor | c=1 logins/s / floor | c=16 logins/s / floor |"
echo "|---|---:|---:|---:|---:|---:|---:|"
for s in "${subjects[@]}"; do
    # shellcheck disable=SC2086
    r1=$(bench_median ${rate[$s,1]}) r16=$(bench_median ${rate[$s,16]})
    # shellcheck disable=SC2086
    f1=$(bench_median ${rate[floor,1]}) f16=$(bench_median ${rate[floor,16]})
    echo "| ${name[$s]} | $r1 | $r16 | $(bench_ratio "${medcpu[$s,1]}" "${medcpu[floor,1]}") | $(bench_ratio "${medcpu[$s,16]}" "${medcpu[floor,16]}") | $(bench_ratio "$r1" "$f1") | $(bench_ratio "$r16" "$f16") |"
done
echo
echo "| subject, per login at c=1 | listener CPU ms | listener faults | connection process CPU ms | connection process faults | engine CPU ms | engine faults |"
echo "|---|---:|---:|---:|---:|---:|---:|"
for s in "${subjects[@]}"; do
    row="| ${name[$s]} "
    # shellcheck disable=SC2086
    for i in 0 1 2 3 4 5; do row+="| $(bench_median ${fig[$s,$i]}) "; done
    echo "$row|"
done
echo
echo "Per role: sampled with perf record, whose own work inflates the CPU figures (the faults are counted exactly);"
echo "the connection process runs from the fork to the engine's exec, the process that becomes the engine included."
echo "Rounds: $BENCH_ROUNDS x ${BENCH_SECONDS}s per subject and concurrency, alternating; medians over rounds."
