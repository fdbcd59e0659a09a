#!/usr/bin/env bash
# Builds every fuzz target with Debian's clang (libFuzzer, ASan, UBSan) against an instrumented
# copy of the patched llama.cpp/ggml, then fuzzes each for N seconds, a few at a time.
#   fuzz/run.sh [seconds] [target ...]     default 60 s and every target
#   YDRELA_FUZZ_JOBS=3                       targets fuzzed at once (the machine is shared)
#   YDRELA_FUZZ_BUILD=<dir>                  build folder (default build-fuzz/)
# A crash, hang or leak leaves its input under <build>/artifacts/<target>/; once fixed, copy it
# to fuzz/corpus/<target>/ so that the replay test keeps it fixed.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-60}"; shift || true
jobs="${YDRELA_FUZZ_JOBS:-3}"
bdir="${YDRELA_FUZZ_BUILD:-$here/build-fuzz}"
prefix="$(bash "$here/scripts/setup.sh")"
fdeps="$prefix-fuzz"
san="-fsanitize=address,undefined -fsanitize=fuzzer-no-link -fno-omit-frame-pointer -g"

# The dependency, instrumented so that the fuzzer sees its branches; static, so nothing of the
# uninstrumented shared build is picked up at run time. Made once per dependency key.
if [[ ! -f "$fdeps/.done" ]]; then
    rm -rf "$fdeps" "$fdeps.build"
    cmake -S "$prefix/src" -B "$fdeps.build" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_C_FLAGS="$san" -DCMAKE_CXX_FLAGS="$san" -DCMAKE_INSTALL_PREFIX="$fdeps" \
        -DBUILD_SHARED_LIBS=OFF -DGGML_NATIVE=ON -DGGML_OPENMP=OFF -DGGML_BACKEND_DL=OFF \
        -DLLAMA_BUILD_COMMON=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_TOOLS=OFF \
        -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_CURL=OFF >/dev/null
    cmake --build "$fdeps.build" -j"$(nproc)" >/dev/null
    cmake --install "$fdeps.build" >/dev/null
    rm -rf "$fdeps.build"
    # ONNX Runtime comes prebuilt: the instrumented prefix borrows it, so it is the only prefix
    ln -sf "$prefix"/lib/libonnxruntime.so* "$fdeps/lib/"
    ln -sfn "$prefix/include/onnxruntime" "$fdeps/include/onnxruntime"
    touch "$fdeps/.done"
fi

cmake -S "$here" -B "$bdir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DYDRELA_FUZZ=ON -DYDRELA_SANITIZE=ON -DYDRELA_BUILD_TESTS=OFF -DYDRELA_DEPS_PREFIX="$fdeps" \
    -DYDRELA_LLAMA_SRC="$prefix/src" >/dev/null
cmake --build "$bdir" --target fuzz_all -j"$(nproc)" >/dev/null

export YDRELA_FIXTURES="${YDRELA_FIXTURES:-$HOME/.cache/ydrela/fixtures}"
PYTHONPATH="$prefix/src/gguf-py" /usr/bin/python3 "$here/fuzz/seeds.py" "$bdir/seeds"
export LSAN_OPTIONS="suppressions=$here/tests/tools/lsan_onnxruntime.supp"

if (($#)); then targets=("$@"); else IFS=';' read -r -a targets < "$bdir/fuzz_targets.txt"; fi

run_one() {
    local t="$1" secs="$2" bdir="$3" here="$4"
    mkdir -p "$bdir/work/$t" "$bdir/artifacts/$t" "$bdir/seeds/$t"
    # the growing corpus first (new inputs go there), then the seeds and the inputs kept in git
    local dirs=("$bdir/work/$t" "$bdir/seeds/$t")
    [[ -d "$here/fuzz/corpus/$t" ]] && dirs+=("$here/fuzz/corpus/$t")
    # a reference WAV may declare up to 15 s of audio, which the instrumented encoder takes long on
    local tmo=30; [[ $t == speaker_wav ]] && tmo=180
    # the tools' reader zero-fills a declared data chunk of up to 4 GB by design (calloc, checked)
    local mem=2048; [[ $t == tool_wav ]] && mem=4200
    ( cd "$bdir/work" && "$bdir/bin/fuzz_$t" -max_total_time="$secs" -timeout="$tmo" -malloc_limit_mb="$mem" -print_final_stats=1 \
        -close_fd_mask=2 -artifact_prefix="$bdir/artifacts/$t/" "${dirs[@]}" ) > "$bdir/fuzz_$t.log" 2>&1
    local rc=$?
    local last execs
    last="$(grep -E '^#[0-9]+' "$bdir/fuzz_$t.log" | tail -1)"
    execs="$(grep -m1 'stat::number_of_executed_units' "$bdir/fuzz_$t.log" | awk '{print $2}')"
    printf '%-22s %ss exit %d  execs %s  %s\n' "$t" "$secs" "$rc" "${execs:-?}" \
        "$(echo "$last" | grep -oE 'cov: [0-9]+ ft: [0-9]+')"
}
export -f run_one
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$secs" "$bdir" "$here"
