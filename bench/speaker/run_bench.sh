#!/bin/sh
# Speaker encoder and its PyTorch side-by-side, pinned to the same cores, alternated round by round,
# on references of 3 s, 15 s and 16 s (T = 281, 1406 and 1500 mel frames).
# usage: bench/speaker/run_bench.sh <build_dir> [runs] [rounds]   (prints; writes nothing but the build)
# Builds what it runs into <build_dir> (bench_speaker and the physical-limit programs, configuring
# the directory first when it has no build yet); stops with a message, non-zero, when something
# cannot be built or PyTorch cannot be imported.
# Threads t run on cores 0..t-1 (CORES_<t>, e.g. CORES_4=4-7, picks others). Each round runs our
# side, then PyTorch's, for t = 2, 4, 6; the physical limits of the same cores come first.
# BEFORE=<other build dir> runs that build's bench_speaker (built already) first in every round, so
# that a change is measured against the code before it in the same run.
# On a shared machine RT="chrt -f 10" (root) runs every side at a real-time priority, so that the
# pinned cores are the benchmark's while it runs (other work moves to the other cores).
set -e
BUILD=${1:?build dir}
RUNS=${2:-5}
ROUNDS=${3:-3}
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
DEPS=${YDRELA_DEPS_PREFIX:-$(bash "$ROOT/scripts/setup.sh")}
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DYDRELA_DEPS_PREFIX="$DEPS" >/dev/null ||
    { echo "run_bench.sh: cannot configure $BUILD" >&2; exit 1; }
fi
cmake --build "$BUILD" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target bench_speaker fma_peak read_bw >/dev/null ||
  { echo "run_bench.sh: cannot build bench_speaker, fma_peak and read_bw in $BUILD" >&2; exit 1; }
for p in "$BUILD/bench/bin/bench_speaker" "$BUILD/bench/bin/fma_peak" "$BUILD/bench/bin/read_bw" \
         ${BEFORE:+"$BEFORE/bench/bin/bench_speaker"}; do
  [ -x "$p" ] || { echo "run_bench.sh: missing $p" >&2; exit 1; }
done
/usr/bin/python3 -c "import torch" 2>/dev/null ||
  { echo "run_bench.sh: PyTorch is missing (apt-get install python3-torch)" >&2; exit 1; }
export PYTHONPATH="$ROOT/tests/reference:$ROOT/tests/fixtures:$DEPS/src/gguf-py"
FULL=$(/usr/bin/python3 "$ROOT/tests/fixtures/gen_speaker.py" --full)
SPEECH=$(/usr/bin/python3 "$ROOT/tests/fixtures/gen_speech.py")/en_24k.f32
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "model: $FULL/enc_full.gguf; speech: $SPEECH; OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-(unset)}"
cores_for() { eval "c=\${CORES_$1:-}"; [ -n "$c" ] && echo "$c" || echo "0-$(($1 - 1))"; }
for t in 2 4 6; do
  c=$(cores_for $t)
  $RT "$BUILD/bench/bin/read_bw" "$c" 1024 5
  $RT "$BUILD/bench/bin/fma_peak" "$c" 1
done
for r in $(seq "$ROUNDS"); do
  for t in 2 4 6; do
    c=$(cores_for $t)
    echo "round $r, $t threads on cores $c, load $(cut -d' ' -f1-3 /proc/loadavg)"
    if [ -n "$BEFORE" ]; then
      echo "before ($BEFORE):"
      $RT taskset -c "$c" "$BEFORE/bench/bin/bench_speaker" "$FULL/enc_full.gguf" "$FULL/mel_basis.bin" "$SPEECH" "$RUNS" "$t"
      echo "after:"
    fi
    $RT taskset -c "$c" "$BUILD/bench/bin/bench_speaker" "$FULL/enc_full.gguf" "$FULL/mel_basis.bin" "$SPEECH" "$RUNS" "$t"
    $RT taskset -c "$c" env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=$t OMP_NUM_THREADS=$t \
      /usr/bin/python3 "$HERE/bench_speaker_torch.py" "$FULL/enc_full.gguf" "$RUNS" "$t"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
