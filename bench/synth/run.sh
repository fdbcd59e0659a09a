#!/usr/bin/env bash
# The whole synthesis at real sizes, side by side with its PyTorch twin, from one command:
#   bash bench/synth/run.sh [build-dir]        (default build-synth/ in the clone)
# Installs its benchmark-only Debian packages (python3-torch, python3-threadpoolctl,
# libopenblas0-pthread), sets up the dependencies, builds synth_bench, talker_parity and the
# physical-limit programs of bench/limits, makes the full-size model once into the fixture cache
# (about 2.1 GB of its own plus the component models it links), then for each thread count, pinned
# with taskset to cores 0..n-1: the physical limits, the engine with the code predictor's weights
# in F32 and in F16, and the twin. Prints the tables of bench/RESULTS.md; the raw lines stay in
# <build-dir>/synth_raw.txt.
# Knobs (environment): SYNTH_THREADS ("2 4 8"), SYNTH_CP ("f32 f16"), SYNTH_CHUNK (streaming chunk
# in frames, 4), SYNTH_STREAM_CP (the code-predictor weights streamed whole, "f16"; "none" streams
# none: a streamed request re-decodes its prefix at every chunk, which makes it the longest part of
# the run), SYNTH_REPS (1), SYNTH_TWIN (1; 0 skips the twin), SYNTH_TWIN_MAX_FRAMES (the twin runs
# only the requests of at most that many frames, all when unset: it is slow on the long ones).
# The twin runs with OMP_WAIT_POLICY=passive unless the environment sets a policy; the engine sees
# the environment as it is. CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs (nproc).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build-synth}"
threads_list="${SYNTH_THREADS:-2 4 8}"
cp_list="${SYNTH_CP:-f32 f16}"
chunk="${SYNTH_CHUNK:-4}"
stream_cp="${SYNTH_STREAM_CP:-f16}"
reps="${SYNTH_REPS:-1}"
twin="${SYNTH_TWIN:-1}"
twin_max_frames="${SYNTH_TWIN_MAX_FRAMES:-}"
# PyTorch's OpenMP workers and OpenBLAS's threads spin against each other at any thread count
# (739 ms per talker step at 4 threads, 54 ms with the passive policy).
twin_policy="${OMP_WAIT_POLICY:-passive}"

# Benchmark-only packages.
need=()
for p in python3-torch python3-threadpoolctl libopenblas0-pthread; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if ((${#need[@]})); then
  echo "run.sh: apt-get install ${need[*]}" >&2
  sudo=""; [[ $(id -u) == 0 ]] || sudo="sudo"
  $sudo apt-get update -qq || true
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${need[@]}" >/dev/null
fi
/usr/bin/python3 -c "import torch, threadpoolctl" || { echo "run.sh: python3-torch is not usable" >&2; exit 1; }

deps="${YDRELA_DEPS_PREFIX:-$(bash "$root/scripts/setup.sh")}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DYDRELA_DEPS_PREFIX="$deps" >/dev/null
jobs_build="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --build "$build" -j"$jobs_build" --target synth_bench talker_parity >/dev/null
limits=0
if cmake --build "$build" -j"$jobs_build" --target fma_peak read_bw >/dev/null 2>&1; then limits=1; fi
build="$(cd "$build" && pwd)"

export YDRELA_LLAMA_SRC="$deps/src"
export PYTHONPATH="$root/tests/fixtures:$root/tests/reference:$deps/src/gguf-py:$here"
# Made once (a few minutes on a busy machine); later runs find it in the cache.
model="$(/usr/bin/python3 "$here/gen_synth_model.py")"

raw="$build/synth_raw.txt"
: > "$raw"
{
  echo "machine nproc=$(nproc) cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //; s/ /_/g')"
  echo "commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown) model=$model chunk=$chunk reps=$reps"
  echo "env OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-unset} twin: OMP_WAIT_POLICY=$twin_policy max_frames=${twin_max_frames:-all}"
} >> "$raw"
if [[ "$twin" != 0 ]]; then
  # The twin's talker against llama.cpp's on the same weights: hidden states and logits of a
  # prefill and four steps, through the talker parity tool.
  OMP_WAIT_POLICY="$twin_policy" /usr/bin/python3 "$here/twin_synth.py" --parity-dump "$model" "$build/synth_parity"
  "$build/bin/talker_parity" "$model/talker.gguf" "$build/synth_parity" cpu 2>/dev/null |
    grep -E 'hidden_pf:|hidden: mean|logits: mean' | sed 's/^ */check talker /' >> "$raw" || true
fi
run_engine() {
  local n=$1 cp=$2 cores="0-$(($1 - 1))" modes
  modes="oneshot,first"
  [[ " $stream_cp " == *" $cp "* ]] && modes="$modes,stream"
  # A request that stops before its frame limit makes synth_bench exit 1; its lines say so.
  taskset -c "$cores" "$build/bench/bin/synth_bench" "$model" "$n" "$chunk" "$cp" "$reps" "$modes" \
    2>"$build/synth_stderr_${n}_$cp.txt" >> "$raw" || true
}
run_twin() {
  local n=$1 cores="0-$(($1 - 1))" jobs
  # The engine's one-pass requests at this thread count (prompt rows and frame limit), those of at
  # most SYNTH_TWIN_MAX_FRAMES frames.
  jobs=$(awk -v n="$n" -v max="${twin_max_frames:-0}" '$1 == "run" && / mode=oneshot / && $0 ~ " threads=" n " " && / rep=0 / {
       for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } ; k = v["prompt_rows"] ":" v["limit"]
       if (!(k in seen) && (max <= 0 || v["limit"] + 0 <= max + 0)) { seen[k] = 1; printf "%s ", k } }' "$raw")
  [[ -n "$jobs" ]] || return 0
  # shellcheck disable=SC2086
  taskset -c "$cores" env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS="$n" OMP_NUM_THREADS="$n" \
    OMP_WAIT_POLICY="$twin_policy" /usr/bin/python3 "$here/twin_synth.py" "$model" "$n" $jobs \
    2>"$build/synth_twin_stderr_$n.txt" >> "$raw" || echo "twin threads=$n FAILED" >> "$raw"
}
for n in $threads_list; do
  cores="0-$((n - 1))"
  echo "load before threads=$n $(cut -d' ' -f1-3 /proc/loadavg | tr ' ' '/')" >> "$raw"
  if ((limits)); then
    taskset -c "$cores" "$build/bench/bin/fma_peak" "$cores" 2>/dev/null | sed "s/^/limit threads=$n /" >> "$raw" || true
    taskset -c "$cores" "$build/bench/bin/read_bw" "$cores" 2>/dev/null | sed "s/^/limit threads=$n /" >> "$raw" || true
  fi
  # The twin right after the first precision, so that a run cut short still pairs them.
  first_cp=1
  for cp in $cp_list; do
    run_engine "$n" "$cp"
    if ((first_cp)) && [[ "$twin" != 0 ]]; then run_twin "$n"; fi
    first_cp=0
  done
  echo "load after threads=$n $(cut -d' ' -f1-3 /proc/loadavg | tr ' ' '/')" >> "$raw"
done
/usr/bin/python3 "$here/report.py" "$raw"
