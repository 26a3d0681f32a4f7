#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into $FUZZ_BUILD_DIR (default build-fuzz)
# and runs each for FUZZ_SECONDS (default 60) from its seed corpus under fuzz/corpus/.
# Extra arguments name the targets to run (default: every one).
# New inputs found go to the build directory, never into the committed seeds;
# a crash leaves its input there as crash-* and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
need=()
for p in clang libclang-rt-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if ((${#need[@]})); then
  echo "Installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-60}
CC=clang CXX=clang++ cmake -S fuzz -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" -j "$(nproc)"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

root=$(pwd)
export TMPDIR="$root/$BUILD/tmp"
mkdir -p "$TMPDIR"
failed=()
for t in "${targets[@]}"; do
  seeds="$root/fuzz/corpus/$t"
  found="$root/$BUILD/found/$t"
  mkdir -p "$found" "$root/$BUILD/artifacts/$t"
  extra=()
  echo "== $t for ${SECONDS_EACH}s"
  if ! (cd "$root/$BUILD/artifacts/$t" &&
        "$root/$BUILD/$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 "${extra[@]}" \
          -artifact_prefix="$root/$BUILD/artifacts/$t/" "$found" "$seeds" 2>"$root/$BUILD/$t.log"); then
    tail -n 40 "$root/$BUILD/$t.log"
    failed+=("$t")
  else
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|cov:' "$root/$BUILD/$t.log" | tail -n 3
  fi
  rm -rf "$TMPDIR"/ukesud-fuzz-*
done
if ((${#failed[@]})); then
  echo "Fuzz targets with findings: ${failed[*]} (inputs under $BUILD/artifacts/)"
  exit 1
fi
echo "Every fuzz target ran ${SECONDS_EACH}s without a finding: ${targets[*]}"
