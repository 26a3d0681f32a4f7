#!/usr/bin/env bash
# Runs every benchmark side by side and prints their tables (Markdown):
#   login.sh   plain logins against the floor and socat
#   tls.sh     TLS logins against a bare OpenSSL floor and stunnel
#   refusal.sh refused logins: an unknown user against a wrong password
#   logmon.sh  the log monitor against a select-loop floor and rsyslog
#   memory.sh  resident and proportional sizes
#   flood.sh   floods from many sources: a victim's logins, processes, engines, the log monitor, IPv6, penalties
# As root: installs socat, stunnel4 and rsyslog when missing, builds into
# $BUILD_DIR (default build-bench), and runs everything inside
# tests/system/sandbox-run, so the host keeps its /tmp, /run and services.
# BENCH_ROUNDS (3) and BENCH_SECONDS (2) set the rounds; BENCH_NICE=N runs the
# whole measurement at nice level N (e.g. -10 on a machine busy with other work).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_enter_sandbox "$0" "$@"
dir=$(cd "$(dirname "$0")" && pwd)
for b in login tls refusal logmon memory flood; do
    "$dir/$b.sh"
    echo
done
