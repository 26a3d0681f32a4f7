#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit and system).
# SANITIZE=1 builds with ASan + UBSan into build-asan instead. Warnings fail this build (UKESUD_WERROR).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
if [[ "${SANITIZE:-0}" == 1 ]]; then
  export BUILD_DIR=${BUILD_DIR:-build-asan}
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  scripts/build.sh -DUKESUD_WERROR=ON -DUKESUD_SANITIZE=ON
else
  export BUILD_DIR=${BUILD_DIR:-build}
  scripts/build.sh -DUKESUD_WERROR=ON
fi
cd "$BUILD_DIR"
ctest --output-on-failure -j "${JOBS:-$(nproc)}" "$@"
