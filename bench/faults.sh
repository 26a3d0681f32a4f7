#!/usr/bin/env bash
# Where a plain Kesu-User login's connection process takes its minor faults: one `perf record -d`
# on the listener following every process it starts, 2 s of logins with one client, each faulting
# address of a connection process (not the listener, not the engine after its exec) mapped to the
# listener's mappings, which the process inherits. Prints faults per login by mapping.
# `FAULTS_BINARY=/path/to/ukesud` measures another build.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_enter_sandbox "$0" "$@"
type -P perf >/dev/null || bench_die "perf is not installed"

work=/tmp/bench-faults
mkdir -p "$work"
bench_port
port=$BENCH_PORT
bench_login_service "$work" faultskesu "$port" "AuthenticationMethod = Kesu-User"
bench_start "$work/service.out" "${FAULTS_BINARY:-$(bench_bin ukesud)}" "$work/faultskesu"
listener=$BENCH_PID
bench_wait_listen "$port" "$listener" || bench_die "the service did not start: $(cat "$work/service.out")"
bench_warm_login "$port" -user=bench -password=bench || bench_die "the service does not answer logins"
# The account files the sandbox wrote are old enough not to be read again at every login.
sleep 2
cp "/proc/$listener/maps" "$work/maps"
perf record -q -d -e minor-faults/period=1/ -p "$listener" -o "$work/perf.data" >/dev/null 2>&1 &
rec=$!
sleep 0.3
line=$("$(bench_gen bench-login-load)" -port="$port" -concurrency=1 -seconds=2 -user=bench -password=bench \
       2>/dev/null || true)
sleep 0.1
kill -INT "$rec" 2>/dev/null || true
wait "$rec" 2>/dev/null || true
logins=$(bench_field "$line" logins)
[[ -n $logins && $logins != 0 ]] || bench_die "no logins"
perf script -i "$work/perf.data" -F pid,comm,addr 2>/dev/null |
    awk -v l="$listener" -v n="$logins" -v maps="$work/maps" '
        function hex(s,   i, c, v) {
            v = 0; s = tolower(s)
            for (i = 1; i <= length(s); i++) { c = index("0123456789abcdef", substr(s, i, 1)); v = v * 16 + c - 1 }
            return v
        }
        BEGIN {
            while ((getline m < maps) > 0) {
                split(m, f, " "); split(f[1], r, "-")
                k++; lo[k] = hex(r[1]); hi[k] = hex(r[2])
                name = (f[6] == "") ? "[anon]" : f[6]; sub(/.*\//, "", name); what[k] = name " " f[2]
            }
        }
        $2 != l && $1 !~ /^ukesu-demo-engi/ {
            a = hex($3); w = "(unmapped)"
            for (i = 1; i <= k; i++) if (a >= lo[i] && a < hi[i]) { w = what[i]; break }
            count[w]++; total++
        }
        END {
            printf "Connection process, minor faults per login: %.1f (%d logins)\n\n", total / n, n
            print "| mapping | faults per login |"
            print "|---|---:|"
            for (w in count) printf "| %s | %.2f |\n", w, count[w] / n | "sort -t\"|\" -k3 -rn"
        }'
