#!/usr/bin/env bash
# How much of one CPU the listener process alone uses with 16 clients, for the service (Kesu-User)
# and the floor, rounds alternating: `perf stat --no-inherit` on each listener while its round runs,
# with the system calls the listener itself makes. A listener near one CPU bounds the logins/s,
# whatever its children cost.
# `ROLES_BUILDS="name=/path/to/ukesud ..."` adds one subject per named build, as in roles.sh; the
# ratios are against the one named main, if any.
# BENCH_ROUNDS (3) and BENCH_SECONDS (2) set the rounds.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_enter_sandbox "$0" "$@"
type -P perf >/dev/null || bench_die "perf is not installed"

work=/tmp/bench-listener-busy
mkdir -p "$work"
declare -A port pid binary name=([kesu]="ukesud Kesu-User" [floor]="floor")
subjects=(kesu)
binary[kesu]=$(bench_bin ukesud)
for build in ${ROLES_BUILDS:-}; do
    s=${build%%=*}
    subjects+=("$s")
    name[$s]="ukesud Kesu-User ($s)"
    binary[$s]=${build#*=}
    [[ -x ${binary[$s]} ]] || bench_die "no build at ${binary[$s]}"
done
subjects+=(floor)
# The ratios are against a build named main when there is one, else against this build.
base=kesu
[[ -n ${binary[main]:-} ]] && base=main
for s in "${subjects[@]}"; do
    bench_port
    port[$s]=$BENCH_PORT
    if [[ $s == floor ]]; then
        bench_start "$work/$s.out" "$(bench_gen bench-floor-login)" "${port[$s]}" "$(bench_bin ukesu-demo-engine)"
    else
        bench_login_service "$work" "busy$s" "${port[$s]}" "AuthenticationMethod = Kesu-User"
        bench_start "$work/$s.out" "${binary[$s]}" "$work/busy$s"
    fi
    pid[$s]=$BENCH_PID
    bench_wait_listen "${port[$s]}" "${pid[$s]}" || bench_die "${name[$s]} did not start"
    bench_warm_login "${port[$s]}" -user=bench -password=bench || bench_die "${name[$s]} does not answer logins"
done
sleep 2

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

declare -A rates cpus mss calls round_ms
echo "| subject, round | logins/s | listener CPUs | listener CPU ms per login | listener system calls per login |"
echo "|---|---:|---:|---:|---:|"
for ((r = 1; r <= BENCH_ROUNDS; r++)); do
    for s in "${subjects[@]}"; do
        perf stat -x, --no-inherit -e task-clock,raw_syscalls:sys_enter -p "${pid[$s]}" -o "$work/stat" \
            >/dev/null 2>&1 &
        st=$!
        line=$("$(bench_gen bench-login-load)" -port="${port[$s]}" -concurrency=16 -seconds="$BENCH_SECONDS" \
               -user=bench -password=bench 2>/dev/null || true)
        kill -INT "$st" 2>/dev/null || true
        wait "$st" 2>/dev/null || true
        ms=$(awk -F, '/task-clock/ { print $1 }' "$work/stat")
        sc=$(awk -F, '/sys_enter/ { print $1 }' "$work/stat")
        row=$(awk -v rate="$(bench_field "$line" rate)" -v n="$(bench_field "$line" logins)" -v ms="$ms" \
                  -v sc="${sc:-0}" -v secs="$BENCH_SECONDS" \
                  'BEGIN { printf "%.1f %.2f %.4f %.2f", rate, ms / 1000 / secs, (n > 0 ? ms / n : 0), (n > 0 ? sc / n : 0) }')
        read -r a b c d <<<"$row"
        rates[$s]+=" $a" cpus[$s]+=" $b" mss[$s]+=" $c" calls[$s]+=" $d" round_ms[$s,$r]=$c
        printf '| %s, %d | %s | %s | %.3f | %s |\n' "${name[$s]}" "$r" "$a" "$b" "$c" "$d"
    done
done

echo
echo "Medians over $BENCH_ROUNDS rounds; the ratios are against ${name[$base]}. \"Paired\" is the median of each"
echo "round's ratio to the same round's ${name[$base]}: the load of a shared machine drifts between rounds."
echo
echo "| subject | logins/s | ratio | listener CPU ms per login | ratio | paired | listener system calls per login |"
echo "|---|---:|---:|---:|---:|---:|---:|"
r0=$(median <<<"${rates[$base]}") m0=$(median <<<"${mss[$base]}")
for s in "${subjects[@]}"; do
    rt=$(median <<<"${rates[$s]}") m=$(median <<<"${mss[$s]}") c=$(median <<<"${calls[$s]}")
    paired=""
    for ((r = 1; r <= BENCH_ROUNDS; r++)); do
        paired+=" $(awk -v a="${round_ms[$s,$r]}" -v b="${round_ms[$base,$r]}" 'BEGIN { print (b > 0 ? a / b : 0) }')"
    done
    awk -v s="${name[$s]}" -v rt="$rt" -v r0="$r0" -v m="$m" -v m0="$m0" -v c="$c" -v p="$(median <<<"$paired")" \
        'BEGIN { printf "| %s | %.0f | %.2f | %.3f | %.2f | %.3f | %.1f |\n", s, rt, rt / r0, m, m / m0, p, c }'
done
