#!/bin/sh
# Code predictor benchmark and its PyTorch side-by-side, pinned to the same cores and alternated.
# usage: bench/cp/run_bench.sh <build_dir> [frames] [rounds]   (prints the tables; writes nothing)
# t threads run on cores 0..t-1 (CORES_<t>, e.g. CORES_4=4-7, picks others); THREADS lists the
# counts (default "1 4 8"). The read bandwidth of those cores gives the floor of the cached path:
# every step reads every weight once (2.36 GB per frame with F16 kept, 4.72 GB in F32) and the
# logits read the 126 MB heads table once per frame.
# Both sides see the caller's OMP_WAIT_POLICY. OpenMP's default (spinning workers) suits ggml's
# one barrier per graph node on a quiet machine; on a busy one a descheduled worker stalls every
# barrier, and "passive" trades that for a futex wake-up per barrier.
# On a shared machine RT="chrt -f 10" (root) runs every side at a real-time priority, so that the
# pinned cores are the benchmark's while it runs (other work moves to the other cores).
set -e
BUILD=${1:?build dir}
FRAMES=${2:-8}
ROUNDS=${3:-1}
THREADS=${THREADS:-1 4 8}
HERE=$(cd "$(dirname "$0")" && pwd)
DEPS=${YDRELA_DEPS_PREFIX:-$(bash "$HERE/../../scripts/setup.sh")}
export PYTHONPATH="$HERE/../../tests/reference:$HERE/../../tests/fixtures:$DEPS/src/gguf-py"
MODEL=$(/usr/bin/python3 "$HERE/../../tests/fixtures/gen_cp.py" --bench)
echo "OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-(unset)}"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "model: $MODEL (feed-forward 3072)"
cores_for() { eval "c=\${CORES_$1:-}"; [ -n "$c" ] && echo "$c" || echo "0-$(($1 - 1))"; }
for t in $THREADS; do
  c=$(cores_for "$t")
  $RT "$BUILD/bench/bin/fma_peak" "$c" 1
  $RT "$BUILD/bench/bin/read_bw" "$c" 1024 5 | awk '{ print; gbs = $(NF - 1);
    printf "floor on these cores: F16 kept %.1f ms/frame (2.485 GB), F32 %.1f ms/frame (4.845 GB)\n", 2485 / gbs, 4845 / gbs }'
done
for r in $(seq "$ROUNDS"); do
  for t in $THREADS; do
    c=$(cores_for "$t")
    echo "round $r, $t threads on cores $c, load $(cut -d' ' -f1-3 /proc/loadavg)"
    $RT taskset -c "$c" "$BUILD/bench/bin/cp_bench" "$MODEL" "$FRAMES" "$t" 2>&1 | grep -v '^cp_load'
    $RT taskset -c "$c" env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=$t OMP_NUM_THREADS=$t \
      /usr/bin/python3 "$HERE/cp_torch.py" "$MODEL" "$FRAMES" "$t"
  done
done
# Where the cached path's time goes (4 threads): the profile columns summed per frame.
c=$(cores_for 4)
YDTTS_CP_PROFILE=1 $RT taskset -c "$c" "$BUILD/bench/bin/cp_bench" --cached-only "$MODEL" "$FRAMES" 4 2>&1 >/dev/null | awk '
  function flush() { if (n) { printf "profile %s (%d steps):", cur, n; for (k in s) printf " %s=%.2fms/frame", k, s[k] * 15 / n; printf "\n" } delete s; n = 0 }
  /^== / { flush(); cur = substr($0, 4) }
  /^cp_sub/ { for (i = 1; i <= NF; i++) if (split($i, kv, "=") == 2 && kv[2] ~ /ms$/) s[kv[1]] += kv[2] + 0; n++ }
  END { flush() }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
