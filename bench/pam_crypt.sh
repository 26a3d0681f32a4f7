#!/usr/bin/env bash
# What a PAM password check through pam_unix costs, step by step, for a sha512-crypt account of
# the sandbox (the account and stack bench/login.sh uses): bench-pam-steps times pam_start,
# pam_authenticate, pam_acct_mgmt and pam_end apart beside one crypt_r of the same hash; then
# gdb counts the calls into libcrypt's hashing entry points during one check, with a backtrace
# of each.
# PAM_ROUNDS (300) sets the timed rounds.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_enter_sandbox "$0" "$@"
type -P gdb >/dev/null || bench_die "gdb is not installed"

rounds=${PAM_ROUNDS:-300}
password=bench-secret
hash=$(openssl passwd -6 "$password")
printf 'bench:x:2300:2300:bench user:/:/bin/sh\n' >>/etc/passwd
printf 'bench:%s:19000:0:99999:7:::\n' "$hash" >>/etc/shadow
printf 'bench:x:2300:\n' >>/etc/group
printf '%s\n' "auth required pam_unix.so nodelay" "account required pam_unix.so" "session required pam_unix.so" \
    >/etc/pam.d/ukesud-bench
steps=$(bench_gen bench-pam-steps)

bench_load_note
for _ in 1 2 3; do "$steps" ukesud-bench bench "$password" "$rounds"; done

# One check under gdb: every entry into libcrypt's hashing functions, counted, each with its caller;
# a process started meanwhile (a helper) would show as a fork or exec.
work=/tmp/bench-pam-crypt
mkdir -p "$work"
cat >"$work/gdb.cmd" <<'GDB'
set breakpoint pending on
set pagination off
set print thread-events off
catch fork
catch exec
break pam_authenticate
run
break crypt_r
break crypt_rn
break crypt_ra
break crypt
break pam_acct_mgmt
commands 4 5 6 7
bt 10
continue
end
continue
info breakpoints
GDB
gdb -q -batch -nx -x "$work/gdb.cmd" --args "$steps" ukesud-bench bench "$password" 1 2>&1 |
    grep -E '^(Breakpoint [0-9]+,|Catchpoint|#[0-9]|[0-9]+ +(breakpoint|catchpoint)|\s+(breakpoint|catchpoint) already hit)' || true

# Where pam_authenticate's time goes: a sampled profile of the timed loop, by the library and
# function the samples fall in.
perf record -q -F 4000 -g --call-graph dwarf,16384 -o "$work/pam.data" -- \
    "$steps" ukesud-bench bench "$password" "$rounds" >/dev/null 2>&1 || true
perf report -i "$work/pam.data" --no-children --sort dso -g none -q 2>/dev/null | head -8
perf report -i "$work/pam.data" --children --sort sym -g none -q 2>/dev/null |
    grep -E 'pam_|_unix_|verify_pwd|crypt|getsp|getpw|dlopen|_dl_' | head -25
