# Helpers sourced by the bench scripts. Every process a script starts is recorded
# here and ended by its PID; nothing runs outside the sandbox's mount namespace.

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_ROUNDS=${BENCH_ROUNDS:-3}
BENCH_SECONDS=${BENCH_SECONDS:-2}

bench_die() { echo "bench: $*" >&2; exit 1; }

# Outside the sandbox: install the tools, build, then run the calling script again
# inside tests/system/sandbox-run. Inside: nothing to do.
bench_enter_sandbox() { # script args...
    [[ -n "${UKESU_SANDBOX:-}" ]] && return 0
    [[ $(id -u) == 0 ]] || bench_die "the benchmarks run the service as root inside a private mount namespace: use sudo"
    if [[ -z "${BENCH_PREPARED:-}" ]]; then
        "$BENCH_ROOT/bench/prepare.sh" || bench_die "preparation failed"
    fi
    export BENCH_PREPARED=1
    export UKESUD_BUILD_DIR
    UKESUD_BUILD_DIR=$(cd "$BENCH_ROOT/${BUILD_DIR:-build-bench}" && pwd)
    if [[ -n "${BENCH_NICE:-}" ]]; then
        exec nice -n "$BENCH_NICE" "$BENCH_ROOT/tests/system/sandbox-run" "$@"
    fi
    exec "$BENCH_ROOT/tests/system/sandbox-run" "$@"
}

bench_bin() { echo "$UKESU_BIN_DIR/$1"; }           # the daemon and the tools
bench_gen() { echo "$UKESUD_BUILD_DIR/bench/$1"; }  # load generators and floors

# A loopback port nobody listens on, above the ones handed out before, in BENCH_PORT
# (not printed: a command substitution would lose the count).
BENCH_NEXT_PORT=${BENCH_NEXT_PORT:-21000}
bench_port() {
    local p=$BENCH_NEXT_PORT
    while [[ -n $(ss -Hltn "sport = :$p") ]]; do p=$((p + 1)); done
    BENCH_NEXT_PORT=$((p + 1))
    BENCH_PORT=$p
}

BENCH_PIDS=()
# Starts a command in the background with its output in LOG; sets BENCH_PID.
bench_start() { # log cmd args...
    local log=$1; shift
    "$@" >"$log" 2>&1 </dev/null &
    BENCH_PID=$!
    BENCH_PIDS+=("$BENCH_PID")
}

# True once the process PID itself listens on the port.
bench_wait_listen() { # port pid
    local i
    for ((i = 0; i < 200; i++)); do
        [[ $(ss -Hltnp "sport = :$1") == *"pid=$2,"* ]] && return 0
        kill -0 "$2" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}

# SIGTERM, a bounded wait, then SIGKILL; only the given PID.
bench_stop() { # pid
    local i
    kill -TERM "$1" 2>/dev/null || return 0
    for ((i = 0; i < 100; i++)); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.05
    done
    kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

bench_stop_all() {
    local p
    for p in "${BENCH_PIDS[@]}"; do bench_stop "$p"; done
    BENCH_PIDS=()
}
trap bench_stop_all EXIT

# The value of key=value in a generator's output line.
bench_field() { # line key
    sed -n "s/.*\\b$2=\\([^ ]*\\).*/\\1/p" <<<"$1"
}

bench_median() { # numbers...
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

bench_ratio() { # a b
    awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "n/a"; else printf "%.2f\n", a / b }'
}

# "yes" when a >= factor * b.
bench_meets() { # a b factor
    awk -v a="$1" -v b="$2" -v f="$3" 'BEGIN { print (a + 0 >= f * b) ? "yes" : "no" }'
}

# Runs a command while counting the CPU time and minor page faults of the process PID and of
# every process it starts meanwhile, their children and the programs they execute included:
# perf's counters are inherited at fork and each process's count is added to its parent's
# when it ends, whoever reaps it. That is a subject's whole cost, per login once divided by
# the logins. The command's output passes through; the counts go to FILE (perf's CSV).
# Without perf the command runs alone and FILE stays empty.
bench_tree_measure() { # pid file cmd args...
    local pid=$1 out=$2 perf status=0
    shift 2
    : >"$out"
    if ! type -P perf >/dev/null; then
        "$@"
        return
    fi
    perf stat -x, -e task-clock,minor-faults -p "$pid" -o "$out" 2>/dev/null &
    perf=$!
    sleep 0.2  # attached before the first connection
    "$@" || status=$?
    sleep 0.1  # the last engines end
    kill -INT "$perf" 2>/dev/null || true
    wait "$perf" 2>/dev/null || true
    return "$status"
}

# Per login from a bench_tree_measure file: "cpu_ms faults" (empty fields without counts).
bench_tree_per_login() { # file logins
    awk -F, -v n="$2" '
        $3 == "task-clock" { cpu = $1 } $3 == "minor-faults" { faults = $1 }
        END { if (n + 0 > 0 && cpu != "" && cpu !~ /not/) printf "%.3f %.1f\n", cpu / n, faults / n }' "$1"
}

# The per-login CPU and fault table of the given subjects. Reads the caller's arrays name, cpu and faults
# (keyed "subject,concurrency", one figure per round) and fills its medcpu and medfaults with the medians.
bench_tree_table() { # subjects...
    local s conc row
    echo "| subject, whole process tree per login | c=1 CPU ms | c=1 minor faults | c=16 CPU ms | c=16 minor faults |"
    echo "|---|---:|---:|---:|---:|"
    for s in "$@"; do
        row="| ${name[$s]} "
        for conc in 1 16; do
            # shellcheck disable=SC2086
            medcpu[$s,$conc]=$(bench_median ${cpu[$s,$conc]:-})
            # shellcheck disable=SC2086
            medfaults[$s,$conc]=$(bench_median ${faults[$s,$conc]:-})
            row+="| ${medcpu[$s,$conc]} | ${medfaults[$s,$conc]} "
        done
        echo "$row|"
    done
}

bench_load_note() {
    echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
}

# Writes a login service NAME into DIR; extra "Key = value" lines follow.
bench_login_service() { # dir name port extra-lines...
    local dir=$1 name=$2 port=$3; shift 3
    mkdir -p "$dir"
    {
        echo "SockPort = $port"
        echo "KesuExecutable = $(bench_bin ukesu-demo-engine)"
        echo "ImpersonateUser = ServiceOwner"
        echo "*Daemonize = false"
        printf '%s\n' "$@"
    } >"$dir/$name.ini"
}

# Starts a plain Kesu-User service NAME in DIR and the bound floor beside it, each on a port of its own:
# sets port[kesu], pid[kesu], port[floor] and pid[floor] of the caller's associative arrays.
bench_start_kesu_and_floor() { # dir name
    local dir=$1 name=$2
    bench_port
    port[kesu]=$BENCH_PORT
    bench_login_service "$dir" "$name" "${port[kesu]}" "AuthenticationMethod = Kesu-User"
    bench_start "$dir/kesu.out" "$(bench_bin ukesud)" "$dir/$name"
    pid[kesu]=$BENCH_PID
    bench_port
    port[floor]=$BENCH_PORT
    bench_start "$dir/floor.out" "$(bench_gen bench-floor-login)" "${port[floor]}" "$(bench_bin ukesu-demo-engine)"
    pid[floor]=$BENCH_PID
}

# Logs in until one login succeeds (bounded): the subject is ready and warm.
bench_warm_login() { # port generator-args...
    local port=$1 i; shift
    for ((i = 0; i < 20; i++)); do
        "$(bench_gen bench-login-load)" -port="$port" -seconds=0.3 "$@" >/dev/null 2>&1 && return 0
        sleep 0.2
    done
    return 1
}
