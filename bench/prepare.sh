#!/usr/bin/env bash
# Installs what the benchmarks need (Debian packages) and builds into $BUILD_DIR
# (default build-bench) with the tests left out.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
pkgs=(socat stunnel4 rsyslog linux-perf gdb)  # perf: CPU time and faults per login; gdb: pam_crypt.sh
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    # These packages would start their system services; the benchmarks only run
    # their own copies in a private namespace, so keep the host's services stopped.
    policy=/usr/sbin/policy-rc.d
    made_policy=0
    if [[ ! -e $policy ]]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod 0755 "$policy"
        made_policy=1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
    ((made_policy)) && rm -f "$policy"
    ((${status:-0} == 0)) || exit "$status"
fi
BUILD_DIR=${BUILD_DIR:-build-bench}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUKESUD_TESTS=OFF -DUKESUD_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
