"""tts_jni_harness as a process: against a stand-in library that records what the mock JNI
environment carried (arguments, strings, result arrays, exit path), against a library missing an
entry point, and against the real libydrela_tts on the small synthesis model."""
import os
import re
import sys

import numpy as np

from gen_tts_model import tts_model_dir
from synthtest import Checks, run, scratch, wav_samples

TOOL, LIB, STUB, PARTIAL = sys.argv[1:5]
FX = tts_model_dir()
MODEL = os.path.join(FX, "model")
TALKER = os.path.join(FX, "talker.gguf")
VOCAB = os.path.join(FX, "vocab.gguf")
T1, T2 = "Bonjour je m'appelle Ydrela", "Bonsoir, comment tu te sens ce soir ?"
c = Checks()

usage = f"usage: {TOOL} <libydrela_tts.so> <talker_gguf> <vocab_gguf> <dump_dir> <out.wav>\n"
c.eq("usage", run([TOOL, LIB, TALKER, VOCAB, MODEL]), (1, "", usage))

rc, out, err = run([TOOL, "/nonexistent/libx.so", "t", "v", "d", "o"])
c.eq("dlopen failure", (rc, out), (2, ""))
c.true("dlopen line", err.startswith("dlopen FAIL /nonexistent/libx.so : ") and "libx.so" in err[35:]
       and err.endswith("\n") and err.count("\n") == 1, repr(err))

rc, out, err = run([TOOL, PARTIAL, "t", "v", "d", "o"])
c.eq("missing symbol: exit", (rc, out), (3, ""))
c.true("missing symbol line", re.fullmatch(r"dlsym FAIL : load=0x[0-9a-f]+ synth=\(nil\) free=0x[0-9a-f]+\n", err)
       is not None, repr(err))


def f32(x):
    return float(np.float32(x))


def synth_record(line):
    m = re.fullmatch(r"synth handle=(\w+) text=(.*) out=(.*) frames=(-?\d+) seed=(-?\d+) topk=(-?\d+),(-?\d+) "
                     r"cp=(\S+),(\S+),(\S+) talker=(\S+),(\S+),(\S+)", line)
    if not m:
        return None
    g = m.groups()
    return (g[0], g[1], g[2], int(g[3]), int(g[4]), int(g[5]), int(g[6])) + tuple(float.fromhex(x) for x in g[7:])


with scratch() as d:
    # --- stand-in library: what the natives receive, what the harness prints ---------------------
    for tag, prefix, want_rc, e2 in (("ok", os.path.join(d, "out.wav"), 0, 0),
                                     ("second fails", os.path.join(d, "fail2"), 5, -3)):
        rc, out, err = run([TOOL, STUB, "tk.gguf", "vc.gguf", "mdir/", prefix, "ignored"])
        c.eq(f"stub {tag}: exit", rc, want_rc)
        recs = out.splitlines()
        c.eq(f"stub {tag}: load arguments", recs[0] if recs else None,
             "load talker=tk.gguf vocab=vc.gguf dir=mdir/ htp=0 threads=6 cache=0 cls=(nil)")
        want = [("1234", T1, prefix + ".1.wav"), ("1234", T2, prefix + ".2.wav")]
        for i, (h, text, path) in enumerate(want):
            got = synth_record(recs[1 + i]) if len(recs) > 1 + i else None
            c.eq(f"stub {tag}: request {i + 1} arguments", got,
                 (h, text, path, 256, 42, 50, 50, f32(0.9), 1.0, f32(1.05), f32(0.9), 1.0, f32(1.05)))
        # _exit: neither the library's static destructors nor the harness's run
        c.eq(f"stub {tag}: free, then no destructor", recs[3:], ["free handle=1234"])
        c.eq(f"stub {tag}: report", err,
             "nativeLoad OK -> handle=0x1234\n"
             f"[{T1}] err=0 frames=11 total=1001ms (pf=102 talker=203 cp=304 dec=405) -> {prefix}.1.wav\n"
             f"[{T2}] err={e2} frames=11 total=1001ms (pf=102 talker=203 cp=304 dec=405) -> {prefix}.2.wav\n"
             f"OK e1=0 e2={e2}\n")

    rc, out, err = run([TOOL, STUB, "zero", "v", "m", "o"])
    c.eq("handle 0", (rc, err), (4, "nativeLoad returned 0\n"))
    # a normal return: the library is closed and its destructor runs
    c.true("handle 0 returns normally", out.endswith("stub: static destructor\n"), repr(out))

    # --- the real library ---------------------------------------------------------------------------
    prefix = os.path.join(d, "real.wav")
    rc, out, err = run([TOOL, LIB, TALKER, VOCAB, MODEL, prefix])
    c.eq("real: exit", rc, 0)
    c.true("real: handle line", re.search(r"^nativeLoad OK -> handle=0x[0-9a-f]+$", err, re.M) is not None)
    for i, text in enumerate((T1, T2)):
        path = f"{prefix}.{i + 1}.wav"
        m = re.search(rf"^\[{re.escape(text)}\] err=0 frames=(\d+) total=(\d+)ms \(pf=(\d+) talker=(\d+) "
                      rf"cp=(\d+) dec=(\d+)\) -> {re.escape(path)}$", err, re.M)
        c.true(f"real: request {i + 1} line", m is not None, err[-600:])
        if m:
            n = int(m.group(1))
            c.true(f"real: request {i + 1} frames", 1 <= n <= 256)
            c.eq(f"real: request {i + 1} samples", len(wav_samples(path)), n * 1920)
    c.true("real: final line", err.endswith("OK e1=0 e2=0\n"), err[-200:])

    # no vocabulary: both requests fail with the engine's status -2
    rc, out, err = run([TOOL, LIB, TALKER, "", MODEL, os.path.join(d, "novocab")])
    c.eq("real: failing requests exit", rc, 5)
    c.true("real: failing requests lines", err.endswith("OK e1=-2 e2=-2\n") and f"[{T1}] err=-2 frames=0" in err,
           err[-300:])

    rc, out, err = run([TOOL, LIB, os.path.join(d, "missing.gguf"), VOCAB, MODEL, prefix])
    c.eq("real: missing talker exit", rc, 4)
    c.true("real: missing talker line", err.endswith("nativeLoad returned 0\n"), err[-200:])

c.done()
