#!/usr/bin/env bash
# HT-User with a sha512-crypt and with a bcrypt entry at 16 clients, beside the floor with the
# same checks, rounds alternating: logins/s, the machine's busy CPUs during the round (/proc/stat),
# the whole process tree's CPU and context switches per login (perf stat, inherited) and, for the
# service, its listener's time on a CPU and waiting for one (/proc/PID/schedstat) per login. Then the same with the service's listeners at nice -10, to see how much of the gap
# is the listener waiting behind the hashing processes.
# BENCH_ROUNDS (3) and BENCH_SECONDS (2) set the rounds.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_enter_sandbox "$0" "$@"

work=/tmp/bench-ht-wait
mkdir -p "$work"
engine=$(bench_bin ukesu-demo-engine)
password=bench-secret
hash=$(openssl passwd -6 "$password")
bcrypt=$(python3 -W ignore -c 'import crypt, sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=64)))' \
         "$password")
# shellcheck disable=SC2016
[[ $bcrypt == '$2'* ]] || bench_die "no bcrypt hash"
printf 'bench:%s\n' "$hash" >"$work/users.pw"
printf 'bench:%s\n' "$bcrypt" >"$work/users-bcrypt.pw"
subjects=(ht floorcrypt htb floorbcrypt)
declare -A port pid name=([ht]="ukesud HT-User sha512" [htb]="ukesud HT-User bcrypt"
                          [floorcrypt]="floor + sha512 check" [floorbcrypt]="floor + bcrypt check")
for s in "${subjects[@]}"; do bench_port; port[$s]=$BENCH_PORT; done
for s in ht htb; do
    file=$work/users.pw
    [[ $s == htb ]] && file=$work/users-bcrypt.pw
    bench_login_service "$work" "bench$s" "${port[$s]}" "AuthenticationMethod = HT-User($file)"
    bench_start "$work/$s.out" "$(bench_bin ukesud)" "$work/bench$s"
    pid[$s]=$BENCH_PID
done
bench_start "$work/floorcrypt.out" "$(bench_gen bench-floor-login)" "${port[floorcrypt]}" "$engine" "$hash"
pid[floorcrypt]=$BENCH_PID
bench_start "$work/floorbcrypt.out" "$(bench_gen bench-floor-login)" "${port[floorbcrypt]}" "$engine" "$bcrypt"
pid[floorbcrypt]=$BENCH_PID
for s in "${subjects[@]}"; do
    bench_wait_listen "${port[$s]}" "${pid[$s]}" || bench_die "${name[$s]} did not start"
    bench_warm_login "${port[$s]}" -user=bench -password="$password" || bench_die "${name[$s]} does not answer logins"
done

busy() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8, $5 + $6 }' /proc/stat; }  # busy and idle ticks

bench_load_note
for pass in "listener at nice 0" "listener at nice -10" "listener under SCHED_FIFO"; do
    if [[ $pass == *-10 ]]; then renice -n -10 -p "${pid[ht]}" "${pid[htb]}" >/dev/null; fi
    # Only the listener thread: the connection processes it forks start as normal ones.
    if [[ $pass == *FIFO ]]; then chrt -f -R -p 10 "${pid[ht]}" && chrt -f -R -p 10 "${pid[htb]}"; fi
    echo
    echo "$pass"
    echo "| subject, round | logins/s | p50 ms | machine busy CPUs | tree CPU ms/login | tree context switches/login | listener on-CPU us/login | listener runqueue wait us/login |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|"
    for ((r = 1; r <= BENCH_ROUNDS; r++)); do
        for s in "${subjects[@]}"; do
            read -r run0 wait0 _ <"/proc/${pid[$s]}/schedstat"
            perf stat -x, -e task-clock,context-switches -p "${pid[$s]}" -o "$work/tree.csv" 2>/dev/null &
            st=$!
            sleep 0.2
            read -r b0 i0 < <(busy)
            line=$("$(bench_gen bench-login-load)" -port="${port[$s]}" -concurrency=16 -seconds="$BENCH_SECONDS" \
                   -user=bench -password="$password" 2>/dev/null || true)
            read -r b1 i1 < <(busy)
            sleep 0.1
            kill -INT "$st" 2>/dev/null || true
            wait "$st" 2>/dev/null || true
            read -r tcpu tcs < <(awk -F, '$3 == "task-clock" { c = $1 } $3 == "context-switches" { s = $1 } END { print c, s }' "$work/tree.csv")
            read -r run1 wait1 _ <"/proc/${pid[$s]}/schedstat"
            n=$(bench_field "$line" logins)
            awk -v s="${name[$s]}" -v r="$r" -v rate="$(bench_field "$line" rate)" -v p50="$(bench_field "$line" p50_ms)" \
                -v n="$n" -v run=$((run1 - run0)) -v wait=$((wait1 - wait0)) -v b=$((b1 - b0)) -v i=$((i1 - i0)) \
                -v tcpu="$tcpu" -v tcs="$tcs" -v cpus="$(nproc)" -v floor="$([[ $s == floor* ]] && echo 1 || echo 0)" \
                'BEGIN { printf "| %s, %d | %.1f | %.2f | %.1f | %.3f | %.1f | %s | %s |\n", s, r, rate, p50, cpus * b / (b + i), tcpu / n, tcs / n,
                         floor ? "(floor)" : sprintf("%.1f", run / 1000 / n), floor ? "" : sprintf("%.1f", wait / 1000 / n) }'
        done
    done
done
