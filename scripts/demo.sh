#!/usr/bin/env bash
# Demo: text to WAV with tts_chain on the small synthesis model of the test fixtures (random
# weights, so the speech is noise-like; the point is the whole chain running end to end).
#   scripts/demo.sh <build-dir>      writes <build-dir>/demo/demo.wav
# The fixtures come from the fixture cache (YDRELA_FIXTURES, else ~/.cache/ydrela/fixtures) and are
# made there first when missing. On success the one line printed is the WAV's path, its duration
# and sample rate, and the synthesis time; the logs stay in <build-dir>/demo/.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bdir="$(cd "${1:?usage: scripts/demo.sh <build-dir>}" && pwd)"
bin="$bdir/bin"
if [[ ! -x "$bin/tts_chain" ]]; then
    echo "demo: $bin/tts_chain not built" >&2
    exit 1
fi
out="$bdir/demo"
mkdir -p "$out"
rm -f "$out/demo.wav"

# The generators import each other, the independent references and llama.cpp's gguf-py: the same
# path the tests get.
llama_src="$(sed -n 's/^YDRELA_LLAMA_SRC:PATH=//p' "$bdir/CMakeCache.txt")"
export YDRELA_LLAMA_SRC="$llama_src"
export PYTHONPATH="$here/tests/reference:$here/tests/fixtures:$llama_src/gguf-py${PYTHONPATH:+:$PYTHONPATH}"
fail() {
    echo "demo: $1, log: $2" >&2
    tail -n 5 "$2" >&2
    exit 1
}
gen_log="$out/fixtures.log"
fx="$(/usr/bin/python3 "$here/tests/fixtures/gen_tts_model.py" 2>"$gen_log")" || fail "fixture generation failed" "$gen_log"

log="$out/tts_chain.log"
report="$out/tts_chain.out"
# At most one thread a core, and OpenMP workers that sleep at a barrier instead of spinning: on a
# small or busy machine spinning workers slow every one of the many small graphs by orders of magnitude.
threads="${YDTTS_THREADS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}"
YDTTS_TEXT="Bonjour, je suis Ydrela." YDTTS_VOCAB_GGUF="$fx/vocab.gguf" YDTTS_THREADS="$threads" \
    OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-passive}" \
    "$bin/tts_chain" "$fx/talker.gguf" "$fx/model" "$out/demo.wav" cpu 24 >"$report" 2>"$log" \
    || fail "tts_chain failed" "$log"

# The report's first line carries the synthesis time; the WAV itself is checked, not trusted.
secs="$(sed -n 's/^=== TTS : N=[0-9]* frames (audio [0-9.]*s) en \([0-9.]*\)s .*/\1/p' "$report")"
[[ -n "$secs" ]] || fail "no timing line in the report" "$report"
/usr/bin/python3 - "$out/demo.wav" "$secs" <<'EOF' || exit 1
import sys
import wave

path, secs = sys.argv[1], float(sys.argv[2])
try:
    with wave.open(path, "rb") as w:
        rate, ch, width, n = w.getframerate(), w.getnchannels(), w.getsampwidth(), w.getnframes()
except (OSError, EOFError, wave.Error) as e:
    sys.exit(f"demo: {path}: not a readable WAV ({e})")
if (rate, ch, width) != (24000, 1, 2) or n == 0:
    sys.exit(f"demo: {path}: {n} samples, {rate} Hz, {ch} channel(s), {8 * width} bits; "
             "expected 24000 Hz mono 16-bit audio")
print(f"{path}: {n / rate:.2f} s at {rate} Hz, synthesised in {secs:.3f} s")
EOF
