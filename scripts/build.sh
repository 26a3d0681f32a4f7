#!/usr/bin/env bash
# Configures and builds into $BUILD_DIR (default: build); extra arguments go to cmake.
# JOBS bounds the parallel jobs (default: every processor). BUILD_TARGET names what to build (default: everything; `programs` is the daemon and its tools alone).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target "${BUILD_TARGET:-all}"
