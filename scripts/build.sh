#!/usr/bin/env bash
# Sets up the dependencies (cached) and builds every deliverable and test.
#   scripts/build.sh              Release build in build/
#   YDRELA_SANITIZE=1 scripts/build.sh   ASan+UBSan build in build-asan/
#   YDRELA_UNSIGNED_CHAR=1 (with either)  plain char unsigned, as on arm64
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
prefix="$(bash "$here/scripts/setup.sh")"
if [[ "${YDRELA_SANITIZE:-0}" != 0 ]]; then
    bdir="${YDRELA_BUILD_DIR:-$here/build-asan}"; san=ON
else
    bdir="${YDRELA_BUILD_DIR:-$here/build}"; san=OFF
fi
# The fixture cache follows YDRELA_FIXTURES at every run, not only at the first configure.
fixtures="${YDRELA_FIXTURES:-$HOME/.cache/ydrela/fixtures}"
cmake -S "$here" -B "$bdir" -DCMAKE_BUILD_TYPE=Release -DYDRELA_DEPS_PREFIX="$prefix" -DYDRELA_SANITIZE=$san \
    -DYDRELA_FIXTURE_DIR="$fixtures" \
    -DYDRELA_UNSIGNED_CHAR="$([[ ${YDRELA_UNSIGNED_CHAR:-0} != 0 ]] && echo ON || echo OFF)" >/dev/null
cmake --build "$bdir" -j"$(nproc)"
if [[ -x "$here/scripts/demo.sh" && "${YDRELA_NO_DEMO:-0}" == 0 ]]; then
    bash "$here/scripts/demo.sh" "$bdir"
fi
