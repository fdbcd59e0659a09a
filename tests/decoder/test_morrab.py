"""ydrela_decoder_morrab: command line, exit codes, messages, and the WAV bytes.

usage: test_morrab.py <ydrela_decoder_morrab>
"""
import os
import resource
import signal
import stat
import struct
import subprocess
import sys
import tempfile

import numpy as np

import decoder_ref as R
from gen_decoder import small_dir

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL", what)


def run(prog, args, **kw):
    p = subprocess.run([prog] + args, capture_output=True, text=True, env=dict(os.environ, GGML_NUM_THREADS="2"), **kw)
    return p.returncode, p.stderr


def header(n):
    return (b"RIFF" + struct.pack("<I", 36 + 2 * n) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 1, 24000, 48000, 2, 16)
            + b"data" + struct.pack("<I", 2 * n))


def main():
    prog = sys.argv[1]
    fx = small_dir()
    model = os.path.join(fx, "small_f32.gguf")
    rng = np.random.default_rng(3)
    with tempfile.TemporaryDirectory() as tmp:
        p = lambda n: os.path.join(tmp, n)
        frames = rng.integers(0, 2048, (3, 16)).astype(np.int32)
        frames[0, 0], frames[2, 15] = 0, 2047
        frames.tofile(p("c3.bin"))
        np.concatenate([frames.reshape(-1), np.zeros(16, np.int32)]).tofile(p("c4.bin"))
        open(p("empty.bin"), "wb").close()

        # Exit codes 1 to 5 and their messages; each case leaves no WAV.
        cases = [
            ("usage", [model, p("c3.bin"), "3"], 1, f"usage: {prog} <decoder.gguf> <codes.bin> <T> <out.wav>\n"),
            # the decoder GGUF is not even opened when the codes file is missing
            ("no codes file", [p("nope.gguf"), p("missing.bin"), "3", p("o.wav")], 2, f"open {p('missing.bin')} FAIL\n"),
            ("size mismatch", [model, p("c4.bin"), "3", p("o.wav")], 3,
             "codes size mismatch: got 256 bytes, expected 192 (T=3)\n"),
            # a negative count is named as such, not as a wrapped expected size
            ("negative T", [model, p("empty.bin"), "-3", p("o.wav")], 3,
             "invalid T=-3: the frame count cannot be negative\n"),
            ("bad gguf", [p("c3.bin"), p("c3.bin"), "3", p("o.wav")], 4, f"decoder.load({p('c3.bin')}) FAIL\n"),
            ("unwritable wav", [model, p("c3.bin"), "3", p("no/dir/o.wav")], 5, f"write WAV {p('no/dir/o.wav')} FAIL\n"),
        ]
        for name, args, code, msg in cases:
            rc, err = run(prog, args)
            check(rc == code, f"{name}: exit {rc}, expected {code} ({err!r})")
            check(err.endswith(msg), f"{name}: stderr {err!r} does not end with {msg!r}")
            check(not os.path.exists(p("o.wav")), f"{name}: a WAV was left behind")

        # A WAV that cannot be written whole is exit 5 too: a full disk (the device stays), and a disk
        # that fills part way (here a file size limit), which leaves no truncated WAV behind.
        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

        for name, out, pre in (("full disk", "/dev/full", None), ("disk full part way", p("cut.wav"), limit)):
            rc, err = run(prog, [model, p("c3.bin"), "3", out], preexec_fn=pre)
            check(rc == 5, f"{name}: exit {rc}, expected 5 ({err!r})")
            check(err.endswith(f"write WAV {out} FAIL\n"), f"{name}: stderr {err!r}")
            if out == "/dev/full":
                check(stat.S_ISCHR(os.stat(out).st_mode), f"{name}: the device is gone")
            else:
                check(not os.path.exists(out), f"{name}: a truncated WAV was left behind")

        # T = 3: 5760 samples, 11564 bytes, the samples of the reference through the WAV conversion.
        rc, err = run(prog, [model, p("c3.bin"), "3", p("o3.wav"), "ignored", "extra"])
        check(rc == 0, f"T=3: exit {rc} ({err!r})")
        check(err.endswith(f"ydrela_decoder_morrab OK: T=3 -> 5760 samples -> {p('o3.wav')}\n"), f"T=3: stderr {err!r}")
        data = open(p("o3.wav"), "rb").read()
        check(len(data) == 11564, f"T=3: {len(data)} bytes")
        check(data[:44] == header(5760), "T=3: header bytes")
        got = np.frombuffer(data[44:], "<i2").astype(np.int32)
        ref = R.pcm16(R.forward(model, frames.T.copy())).astype(np.int32)
        # one step of 1/32767 is 3e-5: a float difference of a few 1e-6 can move a rounding boundary by one
        diff = np.abs(got - ref).max() if got.size == ref.size else -1
        check(got.size == ref.size and diff <= 1, f"T=3: PCM16 differs from the reference by {diff}")

        # T given as text counts as 0: an empty file decodes to the 44-byte header alone.
        rc, err = run(prog, [model, p("empty.bin"), "abc", p("o0.wav")])
        check(rc == 0, f"T=abc: exit {rc} ({err!r})")
        check(open(p("o0.wav"), "rb").read() == header(0), "T=abc: 44-byte WAV expected")

        # Codes outside 0..2047 are refused before decoding, with no WAV.
        for bad in (2048, -1):
            f2 = frames.copy()
            f2[1, 7] = bad
            f2.tofile(p("cbad.bin"))
            rc, err = run(prog, [model, p("cbad.bin"), "3", p("ob.wav")])
            check(rc == 6, f"code {bad}: exit {rc}")
            check(err.endswith(f"codes out of range: frame 1 codebook 7 code {bad} (0..2047)\n"), f"code {bad}: {err!r}")
            check(not os.path.exists(p("ob.wav")), f"code {bad}: WAV written")

        # A decode that fails is a failure, not a header-only WAV with exit 0.
        rc, err = run(prog, [os.path.join(fx, "missing_weight.gguf"), p("c3.bin"), "3", p("of.wav")])
        check(rc == 7, f"failed decode: exit {rc}")
        check("Decoder::forward: weight pre_transformer.norm.weight missing\n" in err, f"failed decode: {err!r}")
        check(err.endswith("decoder.forward FAIL: T=3 -> 0 samples, expected 5760\n"), f"failed decode: {err!r}")
        check(not os.path.exists(p("of.wav")), "failed decode: WAV written")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
