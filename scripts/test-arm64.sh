#!/usr/bin/env bash
# Cross-builds for arm64 when needed (scripts/build-arm64.sh), then runs the tests under qemu-user.
#   scripts/test-arm64.sh           the fast numeric and parser tests (label "fast"), as CI does
#   scripts/test-arm64.sh --all     every test of the arm64 build (the JVM tests stay on the host)
# Further arguments go to ctest. Without a binfmt_misc entry for aarch64 (Debian: qemu-user-binfmt)
# the engine cannot start the arm64 decoder program as its child, so the child-process decoding
# tests fail under --all; everything else runs.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
subset=(-L fast)
if [[ "${1:-}" == --all ]]; then
    subset=(); shift
    bash "$here/scripts/build-arm64.sh"
else
    # only the programs the fast tests run: the rest of the cross build is minutes of compiling
    bash "$here/scripts/build-arm64.sh" --target ydrela_fast_tests
fi
cd "${YDRELA_BUILD_DIR:-$here/build-arm64}"
ctest -j"$(nproc)" --output-on-failure "${subset[@]}" "$@"
