"""tts_engine_calls as a process: usage, load failure, failing requests (exit 3), and three real
requests on one engine of the small synthesis model."""
import os
import re
import sys

from gen_tts_model import tts_model_dir
from synthtest import Checks, run, scratch, wav_samples

TOOL = sys.argv[1]
FX = tts_model_dir()
MODEL = os.path.join(FX, "model")
TALKER = os.path.join(FX, "talker.gguf")
VOCAB = os.path.join(FX, "vocab.gguf")
FILES = ("out_call1.wav", "out_call2.wav", "out_call3.wav")
c = Checks()

c.eq("usage", run([TOOL, TALKER, VOCAB, MODEL]),
     (1, f"usage: {TOOL} <talker_gguf> <vocab_gguf> <dump_dir> <out_dir>\n", ""))

with scratch() as d:
    rc, out, err = run([TOOL, os.path.join(d, "missing.gguf"), VOCAB, MODEL, d])
    c.eq("load failure: exit 2, no line of the tool's own", (rc, out), (2, ""))

    # No vocabulary: every request fails (status -2) and still prints its line; all three run.
    rc, out, err = run([TOOL, TALKER, "", MODEL, d])
    c.eq("failing requests", (rc, out),
         (3, "".join(f"[{f}] err=-2 frames=0 audio=0.00s total=0.00s RTF=0.00\n" for f in FILES)))

    # Three real requests; a trailing slash on the output directory doubles it in the paths.
    rc, out, err = run([TOOL, TALKER, VOCAB, MODEL, d + "/"])
    c.eq("requests: exit", rc, 0)
    lines = out.splitlines(keepends=True)
    c.eq("one line per request", len(lines), 3)
    wavs = []
    for f, line in zip(FILES, lines):
        m = re.fullmatch(rf"\[{f}\] err=0 frames=(\d+) audio=(\S+)s total=(\S+)s RTF=(\S+)\n", line)
        c.true(f"{f} line", m is not None, repr(line))
        if not m:
            continue
        n, audio, total, rtf = int(m.group(1)), float(m.group(2)), float(m.group(3)), float(m.group(4))
        c.true(f"{f} frames within the limit of 256", 1 <= n <= 256, line)
        c.eq(f"{f} audio", m.group(2), "%.2f" % (n / 12.0))
        c.true(f"{f} RTF", abs(rtf - total / audio) <= 0.01 + 0.005 * total / audio, line)
        path = os.path.join(d, f)
        c.eq(f"{f} samples", len(wav_samples(path)), n * 1920)
        wavs.append(open(path, "rb").read())
    # Same text, same seed, same engine: a repeated request must not carry state over.
    c.true("calls 1 and 2 give the same speech", len(wavs) == 3 and wavs[0] == wavs[1])
    c.true("call 3 differs", len(wavs) == 3 and wavs[2] != wavs[0])

c.done()
