#!/usr/bin/env bash
# Demo: text to WAV with tts_chain on the small synthesis model of the test fixtures (random
# weights, so the speech is noise-like; the point is the whole chain running end to end).
#   scripts/demo.sh <build-dir>      writes <build-dir>/demo/demo.wav
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bdir="$(cd "${1:?usage: scripts/demo.sh <build-dir>}" && pwd)"
bin="$bdir/bin"
if [[ ! -x "$bin/tts_chain" ]]; then
    echo "demo: $bin/tts_chain not built" >&2
    exit 1
fi
llama_src="$(sed -n 's/^YDRELA_LLAMA_SRC:PATH=//p' "$bdir/CMakeCache.txt")"
export YDRELA_LLAMA_SRC="$llama_src"
export PYTHONPATH="$here/tests/fixtures:$llama_src/gguf-py${PYTHONPATH:+:$PYTHONPATH}"
fx="$(/usr/bin/python3 "$here/tests/fixtures/gen_tts_model.py")"

out="$bdir/demo"
mkdir -p "$out"
log="$out/tts_chain.log"
if ! YDTTS_TEXT="Bonjour, je suis Ydrela." YDTTS_VOCAB_GGUF="$fx/vocab.gguf" YDTTS_THREADS="${YDTTS_THREADS:-4}" \
    "$bin/tts_chain" "$fx/talker.gguf" "$fx/model" "$out/demo.wav" cpu 24 2>"$log"; then
    echo "demo: tts_chain failed, engine log: $log" >&2
    tail -n 5 "$log" >&2
    exit 1
fi
