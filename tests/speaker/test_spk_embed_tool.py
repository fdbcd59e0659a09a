"""spk_embed_tool as a process: exit codes, the lines on standard error (nothing on standard
output), and the x-vector file."""
import os
import subprocess
import sys
import tempfile

import numpy as np

from gen_speaker import speaker_dir

TOOL = sys.argv[1]
FX = speaker_dir()
GGUF = os.path.join(FX, "enc.gguf")
BASIS = os.path.join(FX, "mel_basis.bin")
WAV = os.path.join(FX, "wav", "en_24000_m16.wav")
USAGE = "usage: {} <speaker_encoder.gguf> <mel_basis.bin> <ref.wav> <out_xvector.bin>\n"


def f32_norm(v):
    acc = np.float32(0)
    for x in v:
        acc = np.float32(acc + np.float32(x * x))
    return float(np.sqrt(acc))


def main():
    failures = []

    def check(label, cond, r):
        print(f"{'ok  ' if cond else 'FAIL'} {label}: exit {r.returncode}, stderr {r.stderr[-300:]!r}")
        if not cond:
            failures.append(label)

    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "voice.bin")
        dump = os.path.join(tmp, "b0.f32")

        def run(*args, env=None):
            return subprocess.run([TOOL, *args], capture_output=True, text=True, env=env)

        for args in ((), (GGUF, BASIS, WAV)):
            r = run(*args)
            check(f"{len(args)} arguments", r.returncode == 1 and r.stderr == USAGE.format(TOOL) and not r.stdout, r)

        r = run(os.path.join(tmp, "nope.gguf"), BASIS, WAV, out)
        check("missing GGUF", r.returncode == 2 and r.stderr.endswith(f"gguf open {tmp}/nope.gguf FAIL\n")
              and not r.stdout and not os.path.exists(out), r)
        r = run(GGUF, os.path.join(FX, "mel_short.bin"), WAV, out)
        check("short filterbank", r.returncode == 2 and
              r.stderr == f"speaker_encoder_load: read {FX}/mel_short.bin FAIL\n" and not os.path.exists(out), r)

        r = run(GGUF, BASIS, os.path.join(FX, "wav", "pcm8.wav"), out)
        check("refused WAV", r.returncode == 3 and
              r.stderr == "WAV must be 16/24-bit mono/stereo (got ch=1 bps=8 sr=24000 data_off=44)\n"
              and not r.stdout and not os.path.exists(out), r)
        r = run(os.path.join(FX, "enc_no_asp_bias.gguf"), BASIS, WAV, out)
        check("missing tensor", r.returncode == 3 and r.stderr == "missing tensor asp.conv.bias\n"
              and not os.path.exists(out), r)

        # The output is opened after the encoding: the block dump proves the encoding ran.
        bad = os.path.join(tmp, "missing-dir", "voice.bin")
        r = run(GGUF, BASIS, WAV, bad, env=dict(os.environ, YDTTS_DUMP_B0=dump))
        check("output in a missing directory", r.returncode == 4 and r.stderr == f"open {bad} FAIL\n"
              and not r.stdout and os.path.getsize(dump) > 0, r)

        with open(out, "wb") as f:
            f.write(b"x" * 10000)  # truncated, not appended to
        r = run(GGUF, BASIS, WAV, out, "extra", "arguments")
        v = np.fromfile(out, dtype=np.float32)
        check("success", r.returncode == 0 and os.path.getsize(out) == 4096 and not r.stdout and
              r.stderr == f"x_vector norm={f32_norm(v):.3f} -> {out}\n" and np.all(np.isfinite(v)), r)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
