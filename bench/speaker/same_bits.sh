#!/bin/sh
# Shows that two builds of the speaker encoder give the same bits: the x-vector and the four block
# dumps (YDTTS_DUMP_B0..B3), compared byte for byte, for references of 1, 4.01, 4.8 and 20.7 s
# (frame counts that do and do not fill the last tile), 2, 3 and 6 threads, the small fixture encoder
# and the full-width one. A reference that both builds refuse (the arena bound) counts as the same
# when they refuse it alike (empty x-vector, same message).
# The convolution node sums every output in the same order at every vector width, so builds of our
# code for AVX-512, AVX2 and the portable path (over the same ggml) must agree to the bit; so must a
# change that keeps the arithmetic, against the build before it.
# usage: bench/speaker/same_bits.sh <build_dir> <other_build_dir>   (exit 0: all the same)
# For example the AVX2 and portable builds beside the native one (speaker_probe is all they need):
#   cmake -S . -B build-avx2 -DYDRELA_NATIVE=OFF -DCMAKE_CXX_FLAGS=-march=x86-64-v3 -DYDRELA_DEPS_PREFIX=...
#   cmake -S . -B build-portable -DYDRELA_NATIVE=OFF -DCMAKE_CXX_FLAGS=-march=x86-64 -DYDRELA_DEPS_PREFIX=...
#   cmake --build build-avx2 --target speaker_probe
set -e
A=${1:?build dir}
B=${2:?other build dir}
HERE=$(cd "$(dirname "$0")" && pwd)
DEPS=${YDRELA_DEPS_PREFIX:-$(bash "$HERE/../../scripts/setup.sh")}
export PYTHONPATH="$HERE/../../tests/reference:$HERE/../../tests/fixtures:$DEPS/src/gguf-py"
SMALL=$(/usr/bin/python3 "$HERE/../../tests/fixtures/gen_speaker.py")
FULL=$(/usr/bin/python3 "$HERE/../../tests/fixtures/gen_speaker.py" --full)
SPEECH=$(/usr/bin/python3 "$HERE/../../tests/fixtures/gen_speech.py")/en_24k.f32
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT

# References: the speech repeated to the length.
for s in 1 4.01 4.8 20.7; do
  /usr/bin/python3 -c "
import sys, numpy as np
x = np.fromfile('$SPEECH', dtype=np.float32)
n = int(round(float('$s') * 24000))
np.resize(x, n).astype(np.float32).tofile('$W/ref_$s.f32')"
done

probe() {  # build model threads ref tag -> exit code; writes $W/<tag>.{xv,b0..b3}
  rm -f "$W/$5".*
  YDTTS_SPK_THREADS=$3 YDTTS_DUMP_B0="$W/$5.b0" YDTTS_DUMP_B1="$W/$5.b1" YDTTS_DUMP_B2="$W/$5.b2" \
    YDTTS_DUMP_B3="$W/$5.b3" "$1/tests/bin/speaker_probe" "$2" "$(dirname "$2")/mel_basis.bin" "$4" "$W/$5.xv" \
    "$W/$5.mel" 2>"$W/$5.err" && echo 0 || echo $?
}

bad=0
printf '%-14s %-6s %-7s %-8s %s\n' model ref threads frames result
for model in "$SMALL/enc.gguf" "$FULL/enc_full.gguf"; do
  for s in 1 4.01 4.8 20.7; do
    for t in 2 3 6; do
      ra=$(probe "$A" "$model" $t "$W/ref_$s.f32" a)
      rb=$(probe "$B" "$model" $t "$W/ref_$s.f32" b)
      frames=$(( $(stat -c %s "$W/a.mel" 2>/dev/null || echo 0) / 512 ))  # 128 float32 mel rows
      if [ "$ra" != "$rb" ]; then
        res="DIFFERENT exit codes $ra / $rb"
      elif [ "$ra" != 0 ] && [ "$ra" != 3 ]; then
        res="FAILED to run (exit $ra): $(head -c 120 "$W/a.err" | tr '\n' ' ')"
      elif [ "$ra" = 3 ]; then
        res="both refuse (exit $ra): $(head -c 120 "$W/a.err" | tr '\n' ' ')"
        cmp -s "$W/a.err" "$W/b.err" || res="$res; messages differ"
      else
        res="same"
        diff=""
        for f in xv b0 b1 b2 b3; do
          cmp -s "$W/a.$f" "$W/b.$f" || diff="$diff $f"
        done
        [ -z "$diff" ] || res="DIFFERENT ($diff )"
        res="$res (x-vector + 4 block dumps, $(cat "$W/a.xv" "$W/a.b0" "$W/a.b1" "$W/a.b2" "$W/a.b3" | wc -c) bytes)"
      fi
      case "$res" in same*|both*) ;; *) bad=1 ;; esac
      printf '%-14s %-6s %-7s %-8s %s\n' "$(basename "$model")" "$s" "$t" "$frames" "$res"
    done
  done
done
exit $bad
