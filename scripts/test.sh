#!/usr/bin/env bash
# Sets up and builds when needed, then runs the whole test suite.
#   scripts/test.sh                       Release build
#   YDRELA_SANITIZE=1 scripts/test.sh     the suite under ASan+UBSan
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
YDRELA_NO_DEMO=1 bash "$here/scripts/build.sh"
if [[ "${YDRELA_SANITIZE:-0}" != 0 ]]; then bdir="${YDRELA_BUILD_DIR:-$here/build-asan}"; else bdir="${YDRELA_BUILD_DIR:-$here/build}"; fi
cd "$bdir"
ctest -j"$(nproc)" --output-on-failure "$@"
