#!/usr/bin/env bash
# Refused logins: how long a wrong password and an unknown user take, side by side, so
# that the time of a refusal does not tell which names have accounts. OS-User against a
# sandbox account, HT-User against a sha512-crypt entry; one client, medians of the p50.
# The difference sought is one hash check (about 1.5 ms), so many short rounds alternate:
# BENCH_ROUNDS (here 20) and BENCH_SECONDS (here 0.5) set them.
set -euo pipefail
BENCH_ROUNDS=${BENCH_ROUNDS:-20}
BENCH_SECONDS=${BENCH_SECONDS:-0.5}
source "$(dirname "$0")/lib.sh"
bench_enter_sandbox "$0" "$@"

work=/tmp/bench-refusal
mkdir -p "$work"
printf 'bench:%s\n' "$(openssl passwd -6 bench-secret)" >"$work/users.pw"

bench_port; os_port=$BENCH_PORT
bench_port; ht_port=$BENCH_PORT
bench_login_service "$work" benchos "$os_port" "AuthenticationMethod = OS-User"
bench_login_service "$work" benchht "$ht_port" "AuthenticationMethod = HT-User($work/users.pw)"
bench_start "$work/os.out" "$(bench_bin ukesud)" "$work/benchos"
bench_wait_listen "$os_port" "$BENCH_PID" || bench_die "ukesud (OS-User) did not start: $(cat "$work/os.out")"
bench_start "$work/ht.out" "$(bench_bin ukesud)" "$work/benchht"
bench_wait_listen "$ht_port" "$BENCH_PID" || bench_die "ukesud (HT-User) did not start: $(cat "$work/ht.out")"

# subject: port user
declare -A target=([os_wrong]="$os_port alice" [os_unknown]="$os_port nosuchuser"
                   [ht_wrong]="$ht_port bench" [ht_unknown]="$ht_port nosuchuser")
subjects=(os_wrong os_unknown ht_wrong ht_unknown)
for s in "${subjects[@]}"; do
    read -r port user <<<"${target[$s]}"
    bench_warm_login "$port" -refused -user="$user" -password=wrong || bench_die "$s is not refused"
done

echo "## Refused logins ($(date -u '+%Y-%m-%d %H:%M UTC'), $(bench_load_note))"
echo
declare -A p50
for ((r = 1; r <= BENCH_ROUNDS; r++)); do
    for s in "${subjects[@]}"; do
        read -r port user <<<"${target[$s]}"
        line=$("$(bench_gen bench-login-load)" -port="$port" -seconds="$BENCH_SECONDS" -refused -user="$user" \
               -password=wrong 2>"$work/gen.err") || echo "warning: $s: $(tail -1 "$work/gen.err")" >&2
        p50[$s]+=" $(bench_field "$line" p50_ms)"
    done
done

declare -A med
echo "| method | wrong password p50 ms | unknown user p50 ms | unknown / wrong | target | met |"
echo "|---|---:|---:|---:|---|---|"
for m in os ht; do
    # shellcheck disable=SC2086
    med[${m}_wrong]=$(bench_median ${p50[${m}_wrong]})
    # shellcheck disable=SC2086
    med[${m}_unknown]=$(bench_median ${p50[${m}_unknown]})
    met=no
    [[ $(bench_meets "${med[${m}_unknown]}" "${med[${m}_wrong]}" 0.9) == yes &&
       $(bench_meets "${med[${m}_wrong]}" "${med[${m}_unknown]}" 0.9) == yes ]] && met=yes
    label=OS-User; [[ $m == ht ]] && label="HT-User sha512"
    echo "| $label | ${med[${m}_wrong]} | ${med[${m}_unknown]} | $(bench_ratio "${med[${m}_unknown]}" "${med[${m}_wrong]}") | 0.9 to 1.1 | $met |"
done
echo
echo "Rounds: $BENCH_ROUNDS x ${BENCH_SECONDS}s per subject, one client, alternating; medians over rounds."
