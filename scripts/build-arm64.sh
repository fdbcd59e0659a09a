#!/usr/bin/env bash
# Cross-builds the whole project (libraries, tools, tests) for arm64 into build-arm64/, against the
# dependencies that `scripts/setup.sh --arm64` cross-builds into the cache. Needs
# g++-aarch64-linux-gnu and qemu-user (installed by the set-up). The tests: scripts/test-arm64.sh.
#   scripts/build-arm64.sh                          build-arm64/ with CMake's default generator
#   CMAKE_GENERATOR=Ninja scripts/build-arm64.sh    the same with Ninja
#   scripts/build-arm64.sh --target ydrela_fast_tests   further arguments go to cmake --build
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
prefix="$(bash "$here/scripts/setup.sh" --arm64)"
bdir="${YDRELA_BUILD_DIR:-$here/build-arm64}"
cmake -S "$here" -B "$bdir" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DYDRELA_DEPS_PREFIX="$prefix" -DYDRELA_NATIVE=OFF >/dev/null
cmake --build "$bdir" -j"$(nproc)" "$@"
