#!/usr/bin/env bash
# Builds the Debian package from a clean build directory and prints its path.
# BUILD_DIR (default build-package) is deleted and made afresh; extra arguments go to cmake. The build type
# is the project's default, the one the tests run with, with Debian's build flags; CPack strips the programs.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-package}
scripts/deps.sh
rm -rf -- "$BUILD_DIR"
# Debian's own compiler and linker flags for packages, hardening included (fortified functions, stack
# protector, read-only relocations bound at start).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS)
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $CPPFLAGS" CFLAGS="$(dpkg-buildflags --get CFLAGS) $CPPFLAGS" \
LDFLAGS=$(dpkg-buildflags --get LDFLAGS) \
    cmake -S . -B "$BUILD_DIR" -G Ninja -DUKESUD_TESTS=OFF -DUKESUD_BENCH=OFF "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
deb=$(ls "$BUILD_DIR"/ukesud_*.deb)
echo "$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
