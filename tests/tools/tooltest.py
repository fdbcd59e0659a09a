"""Helpers of the tool tests: WAV builders (exact chunk layouts, espeak-ng speech through sox) and
a look at how a tool binary is linked."""
import os
import struct
import subprocess

import numpy as np


def chunk(cid, body, declared=None):
    size = len(body) if declared is None else declared
    pad = b"\0" if len(body) % 2 else b""
    return cid + struct.pack("<I", size) + body + pad


def fmt_body(channels=1, rate=16000, bits=16, length=16):
    b = struct.pack("<HHIIHH", 1, channels, rate, rate * channels * bits // 8, channels * bits // 8, bits)
    return (b + b"\0" * length)[:length]


def riff(*chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def pcm16_file(path, samples, rate=16000, extra_chunks=()):
    pcm = np.asarray(samples, dtype="<i2").tobytes()
    with open(path, "wb") as f:
        f.write(riff(*extra_chunks, chunk(b"fmt ", fmt_body(1, rate, 16)), chunk(b"data", pcm)))
    return path


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def sox(src, dst, *args):
    subprocess.run(["sox", src, *args, dst], check=True)
    return dst


def read_pcm16(path):
    """Samples of a mono 16-bit file made by sox or pcm16_file (first data chunk after fmt)."""
    data = open(path, "rb").read()
    pos = 12
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if cid == b"data":
            return np.frombuffer(data[pos + 8:pos + 8 + size - size % 2], dtype="<i2")
        pos += 8 + size + (size & 1)
    raise ValueError(path)


def tone(seconds, amplitude, rate=16000, freq=440.0):
    t = np.arange(int(round(seconds * rate))) / rate
    return np.round(amplitude * np.sin(2 * np.pi * freq * t)).astype(np.int16)


def tmpdir(prefix):
    """A scratch directory removed when the test script ends."""
    import atexit
    import shutil
    import tempfile
    d = tempfile.mkdtemp(prefix=prefix)
    atexit.register(shutil.rmtree, d, True)
    return d



def dynamic_section(path):
    """(NEEDED libraries, RUNPATH) of an ELF program, read with readelf."""
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    needed = [l.split("[", 1)[1].rstrip("]") for l in out.splitlines() if "(NEEDED)" in l]
    runpath = [l.split("[", 1)[1].rstrip("]") for l in out.splitlines() if "(RUNPATH)" in l or "(RPATH)" in l]
    return needed, runpath[0] if runpath else ""


def runtime_problems(path):
    """What keeps a recognition tool from carrying its C++ runtime and finding its libraries first
    in its own directory; empty when all is well."""
    needed, runpath = dynamic_section(path)
    bad = [n for n in needed if n.startswith(("libstdc++", "libgcc_s", "libc++"))]
    if not runpath.startswith("$ORIGIN"):
        bad.append("runpath " + runpath)
    return bad
