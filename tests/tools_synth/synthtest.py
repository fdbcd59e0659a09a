"""Helpers of the synthesis tool tests: run a tool as a process, read back the WAV it wrote."""
import os
import struct
import subprocess
import tempfile

import numpy as np


def run(cmd, env=None, unset=(), timeout=300):
    """(exit status, stdout, stderr) of cmd; env adds to a copy of the test's environment."""
    e = dict(os.environ)
    e.setdefault("OMP_NUM_THREADS", "2")
    for k in unset:
        e.pop(k, None)
    e.update(env or {})
    p = subprocess.run(cmd, env=e, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def scratch():
    return tempfile.TemporaryDirectory(prefix="tools_synth_")


def wav_samples(path):
    """Samples of a 44-byte-header PCM16 mono 24 kHz WAV, checking every header field."""
    data = open(path, "rb").read()
    assert len(data) >= 44, path
    riff, size, wave_, fmt, fmt_len, pcm, ch, rate, brate, align, bits, data_id, dsize = struct.unpack(
        "<4sI4s4sIHHIIHH4sI", data[:44])
    assert (riff, wave_, fmt, data_id) == (b"RIFF", b"WAVE", b"fmt ", b"data"), path
    assert (fmt_len, pcm, ch, rate, brate, align, bits) == (16, 1, 1, 24000, 48000, 2, 16), path
    assert size == 36 + dsize and dsize == len(data) - 44, path
    return np.frombuffer(data[44:], dtype="<i2")


class Checks:
    """Collects failures so that one run reports every broken case."""

    def __init__(self):
        self.failures = []

    def eq(self, what, got, want):
        if got != want:
            self.failures.append(f"{what}:\n  got  {got!r}\n  want {want!r}")

    def true(self, what, cond, detail=""):
        if not cond:
            self.failures.append(f"{what} {detail}")

    def done(self):
        for f in self.failures:
            print("FAIL", f)
        if self.failures:
            raise SystemExit(1)
        print("ok")
