#!/usr/bin/env bash
# Decoder benchmark: this engine and the PyTorch CPU anchor, side by side on the full-size model,
# each thread count n pinned to cores 0..n-1 with the FMA peak of those cores measured in the same
# run. Prints the results table (its section of bench/RESULTS.md).
#   bash bench/decoder/run_bench.sh <build-dir> [reps]
#   BENCH_T="4 12 25 50 150" BENCH_THREADS="2 4 8" (the defaults) choose the rows.
# Needs Debian's python3-torch and libopenblas0-pthread (benchmark only).
#   bash bench/decoder/run_bench.sh <build-dir> [reps] stream
# Streaming instead: requests of 25, 75 and 150 frames in chunks of 4 (STREAM_CHUNK), at 2, 4 and 8
# threads pinned to as many cores (STREAM_THREADS), one pass against the prefix decoded again at
# every chunk and against a DecoderStream, with the CPU vocoder (STREAM_SCHED=1: the scheduler's);
# fails when the stream's samples leave the one pass's by more than 1e-5.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:?build dir}"
reps="${2:-3}"
Ts="${BENCH_T:-4 12 25 50 150}"
threads="${BENCH_THREADS:-2 4 8}"
deps="${YDRELA_DEPS_PREFIX:-$(bash "$root/scripts/setup.sh")}"
# Builds what it runs, into the given folder (configured here when it is new or made otherwise).
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DYDRELA_DEPS_PREFIX="$deps" >/dev/null
cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target decoder_run bench_decoder fma_peak >/dev/null ||
  { echo "run_bench.sh: cannot build decoder_run, bench_decoder and fma_peak in $build" >&2; exit 1; }
build="$(cd "$build" && pwd)"
if [ "${3:-}" != stream ]; then
  /usr/bin/python3 -c "import torch" 2>/dev/null ||
    { echo "run_bench.sh: the PyTorch side needs Debian's python3-torch and libopenblas0-pthread" >&2; exit 1; }
fi
export PYTHONPATH="$root/tests/fixtures:$root/tests/reference:$deps/src/gguf-py"
# Wait policies: the engine runs under the application's environment, where nobody sets
# OMP_WAIT_POLICY (libgomp's default: a short spin, then sleep), so the table runs it that way
# unless the caller sets a policy. PyTorch runs under both passive and the default, and each row
# takes its faster (passive is faster at 8 threads, the default at 2).
model="$(/usr/bin/python3 "$root/tests/fixtures/gen_decoder.py" --full)/full_f32.gguf"

if [ "${3:-}" = stream ]; then
  export OMP_WAIT_POLICY=passive
  chunk="${STREAM_CHUNK:-4}"
  echo "- Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); load average $(cut -d' ' -f1-3 /proc/loadavg) before."
  echo "- Command: \`${STREAM_SCHED:+STREAM_SCHED=1 }bash bench/decoder/run_bench.sh $(basename "$build") $reps stream\` (one pass and stream: best of $reps after a warm-up; the prefix decoded again: once)."
  echo
  first=1
  for n in ${STREAM_THREADS:-2 4 8}; do
    taskset -c "0-$((n - 1))" "$build/bench/bin/bench_decoder" "$model" --T 25,75,150 --threads "$n" --reps "$reps" \
      --stream "$chunk" ${STREAM_SCHED:+--sched} 2>/dev/null | if [ $first = 1 ]; then cat; else tail -n +3; fi
    first=0
  done
  echo
  echo "- Load average after: $(cut -d' ' -f1-3 /proc/loadavg)."
  exit 0
fi
tmp="$(mktemp -d)"
out="$tmp/decoder.md"
trap 'rm -rf "$tmp"' EXIT

# Same codes through both, to show the two implementations compute the same samples.
/usr/bin/python3 -c "import numpy as np; np.random.default_rng(5).integers(0, 2048, (12, 16)).astype(np.int32).tofile('$tmp/c12.bin')"
"$build/tests/bin/decoder_run" "$model" "$tmp/c12.bin" 12 "$tmp/ours.f32" 2>"$tmp/run.err" ||
  { cat "$tmp/run.err" >&2; echo "run_bench.sh: decoder_run failed" >&2; exit 1; }
/usr/bin/python3 "$here/torch_decoder.py" "$model" --check "$tmp/torch.f32" "$tmp/c12.bin" 12
gap=$(/usr/bin/python3 -c "import numpy as np; a=np.fromfile('$tmp/ours.f32',np.float32); b=np.fromfile('$tmp/torch.f32',np.float32); print('%.2e' % np.abs(a-b).max())")

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
engine_policy="${OMP_WAIT_POLICY:-unset (libgomp default)}"
: > "$tmp/rows.md"; : > "$tmp/stages.txt"; : > "$tmp/peaks.txt"
for n in $threads; do
  cores="0-$((n - 1))"
  pin=(taskset -c "$cores")
  peak=$("$build/bench/bin/fma_peak" "$cores" 1 | sed -n 's/.*, \([0-9.]*\) GFLOP\/s total.*/\1/p')
  for T in $Ts; do
    r=$reps; [ "$T" -ge 150 ] && r=$(( reps > 2 ? 2 : reps ))
    "${pin[@]}" "$build/bench/bin/bench_decoder" "$model" --T "$T" --threads "$n" --reps "$r" 2>"$tmp/err" | tail -n 1 > "$tmp/a"
    grep '^decoder: T=' "$tmp/err" | tail -n 1 | sed "s/^/CPU vocoder, threads=$n  /" >> "$tmp/stages.txt"
    "${pin[@]}" "$build/bench/bin/bench_decoder" "$model" --T "$T" --threads "$n" --reps "$r" --sched 2>"$tmp/err" | tail -n 1 > "$tmp/b"
    grep '^decoder: T=' "$tmp/err" | tail -n 1 | sed "s/^/scheduler vocoder, threads=$n  /" >> "$tmp/stages.txt"
    "${pin[@]}" env OMP_WAIT_POLICY=passive /usr/bin/python3 "$here/torch_decoder.py" "$model" --T "$T" --threads "$n" --reps "$r" 2>"$tmp/torch_err" | tail -n 1 > "$tmp/c"
    "${pin[@]}" env -u OMP_WAIT_POLICY /usr/bin/python3 "$here/torch_decoder.py" "$model" --T "$T" --threads "$n" --reps "$r" 2>/dev/null | tail -n 1 > "$tmp/c2"
    IFS='|' read -r _ _ _ _ audio s _ gf gfs _ < "$tmp/a"
    IFS='|' read -r _ _ _ _ _ s2 _ _ gfs2 _ < "$tmp/b"
    IFS='|' read -r _ _ _ ts _ _ < "$tmp/c"
    IFS='|' read -r _ _ _ ts2 _ _ < "$tmp/c2"
    pol=p; if awk -v a="$ts2" -v b="$ts" 'BEGIN { exit !(a < b) }'; then ts="$ts2"; pol=d; fi
    # a second peak after the row: the figure is the mean of the two, the load may change
    peak2=$("$build/bench/bin/fma_peak" "$cores" 1 | sed -n 's/.*, \([0-9.]*\) GFLOP\/s total.*/\1/p')
    awk -v T="$T" -v n="$n" -v audio="$audio" -v gf="$gf" -v s="$s" -v s2="$s2" -v ts="$ts" -v gfs="$gfs" -v gfs2="$gfs2" \
        -v p1="$peak" -v p2="$peak2" -v pol="$pol" 'BEGIN {
          p = (p1 + p2) / 2
          printf "| %d | %d | %.2f | %.1f | %.3f | %.3f | %.3f %s | %.2f | %.2f | %.0f | %.0f | %.0f | %.0f%% | %.0f%% |\n",
                 T, n, audio, gf, s, s2, ts, pol, ts / s, ts / s2, gfs, gfs2, p, 100 * gfs / p, 100 * gfs2 / p }' >> "$tmp/rows.md"
    peak="$peak2"
    echo "threads=$n T=$T fma_peak(cores $cores) $peak GFLOP/s" >> "$tmp/peaks.txt"
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
"$build/bench/bin/bench_decoder" "$model" --T 50 --threads 8 --reps 1 --ops 2>/dev/null | sed -n '/^vocoder by operation/,$p' > "$tmp/ops.md"

{
  echo "# Speech-token decoder benchmark"
  echo
  echo "- Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); load average $load_before before, $load_after after (the machine is shared)."
  echo "- Model: full-size decoder GGUF with deterministic weights, F32 ($(du -m "$model" | cut -f1) MB): latent 1024, codebook_dim 512, codebook embedding width 256, 16 x 2048-row codebooks, hidden 512, 16 heads of 64, 8 layers, intermediate 1024, ConvNeXt width 4096, vocoder widths 1536/768/384/192/96."
  echo "- Command: \`bash bench/decoder/run_bench.sh $(basename "$build") $reps\` (best of $reps calls, 2 at T = 150, after one warm-up call; n threads pinned to cores 0..n-1 with taskset, for all three programs; the engine under OMP_WAIT_POLICY=$engine_policy, PyTorch under both passive (p) and the default (d), its faster shown)."
  echo "- Engine, two ways: the CPU vocoder (\`Decoder::load\`, as the decoder program runs it; every stage allocates and releases its compute buffer at each call) and the scheduler vocoder (\`load_with_backends\` with the CPU back-end and YDTTS_DECODER_SCHED=1, as the synthesis engine runs it on the CPU; the scheduler keeps its compute buffer from one call to the next). Threads: GGML_NUM_THREADS and the back-end's thread count."
  echo "- Anchor: \`bench/decoder/torch_decoder.py\`, the same forward in PyTorch float32 (oneDNN convolutions, OpenBLAS products), torch.set_num_threads; $(head -n 1 "$tmp/torch_err")."
  echo "- Peak: \`fma_peak\` on the same cores just before and just after each row (mean of the two)."
  echo "- Same codes through both at T = 12: largest sample difference $gap."
  echo
  echo "| T | threads | audio s | GFLOP | CPU vocoder s | scheduler vocoder s | torch s | torch / CPU | torch / scheduler | CPU GFLOP/s | scheduler GFLOP/s | FMA peak GFLOP/s | CPU share of peak | scheduler share of peak |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  cat "$tmp/rows.md"
  echo
  echo "GFLOP counts multiply-adds as 2 operations over every matrix product and convolution of the graph."
  echo
  echo "Where the time goes (YDTTS_DECODER_PROFILE line of the last timed call):"
  echo
  echo '```'
  cat "$tmp/stages.txt"
  echo '```'
  echo
  cat "$tmp/ops.md"
} > "$out"
cat "$out"
