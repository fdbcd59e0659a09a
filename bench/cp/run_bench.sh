#!/bin/sh
# Code predictor benchmark and its PyTorch side-by-side, thread count by thread count in one run.
# usage: bench/cp/run_bench.sh <build_dir> [frames]   (prints the tables; writes nothing)
# Both sides see the caller's OMP_WAIT_POLICY. OpenMP's default (spinning workers) suits ggml's
# one barrier per graph node on a quiet machine; on a busy one a descheduled worker stalls every
# barrier, and "passive" trades that for a futex wake-up per barrier.
set -e
BUILD=${1:?build dir}
FRAMES=${2:-8}
HERE=$(cd "$(dirname "$0")" && pwd)
DEPS=${YDRELA_DEPS_PREFIX:-$(bash "$HERE/../../scripts/setup.sh")}
export PYTHONPATH="$HERE/../../tests/reference:$HERE/../../tests/fixtures:$DEPS/src/gguf-py"
MODEL=$(/usr/bin/python3 "$HERE/../../tests/fixtures/gen_cp.py" --bench)
echo "OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-(unset)}"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "model: $MODEL (feed-forward 3072)"
for t in 1 4 8; do
  echo "load before $t threads: $(cut -d' ' -f1-3 /proc/loadavg)"
  "$BUILD/bench/bin/cp_bench" "$MODEL" "$FRAMES" $t 2>&1 | grep -v '^cp_load'
  env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=$t OMP_NUM_THREADS=$t \
    /usr/bin/python3 "$HERE/cp_torch.py" "$MODEL" "$FRAMES" $t
done
# Where the cached path's time goes (4 threads): the profile columns summed per frame.
YDTTS_CP_PROFILE=1 "$BUILD/bench/bin/cp_bench" --cached-only "$MODEL" "$FRAMES" 4 2>&1 >/dev/null | awk '
  function flush() { if (n) { printf "profile %s (%d steps):", cur, n; for (k in s) printf " %s=%.2fms/frame", k, s[k] * 15 / n; printf "\n" } delete s; n = 0 }
  /^== / { flush(); cur = substr($0, 4) }
  /^cp_sub/ { for (i = 1; i <= NF; i++) if (split($i, kv, "=") == 2 && kv[2] ~ /ms$/) s[kv[1]] += kv[2] + 0; n++ }
  END { flush() }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
