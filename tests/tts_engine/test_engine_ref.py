"""The engine's prefill rows and whole greedy requests against the numpy reference
(tests/reference/tts_engine_ref.py), through tts_probe.

Tolerances: the projected rows follow the engine's order of single-precision operations, but the
SiLU's exp comes from numpy here and from the C library there, which may differ by one unit in
the last place; 1e-5 relative covers that and is far below any wrong row, index or order. The codes
must match exactly; the reference reports the gap between the best and the second candidate at
every greedy choice, and the test checks that each gap is far above the difference between a
float64 talker and llama.cpp's single-precision one (about 1e-3 on logits of a few units), so an
exact match is the only correct outcome.
"""
import os
import sys
import tempfile

import numpy as np

import tts_engine_ref
from gen_tts_model import tts_model_dir
from side_by_side import pool, start

PROBE = sys.argv[1]
FX = tts_model_dir()
MODEL = os.path.join(FX, "model")
REF = tts_engine_ref.Engine(MODEL, os.path.join(FX, "talker.gguf"))
H = REF.m["hidden_size"]
failures = []

# The "Merci" requests share their frames up to where their end-of-speech rules part: the code
# predictor's reference, a pure function of its inputs and most of the reference's time, runs once
# per distinct input.
_predict, _predicted = REF.cp.predict, {}


def _predict_once(hidden, emb0, penalty=1.0):
    key = (hidden.tobytes(), emb0.tobytes(), penalty)
    if key not in _predicted:
        _predicted[key] = _predict(hidden, emb0, penalty)
    return tuple(np.copy(a) for a in _predicted[key])


REF.cp.predict = _predict_once


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def close(a, b, what, rtol=1e-5):
    # relative to the rows' own scale: single entries near zero carry the same absolute error
    scale = np.sqrt(np.mean(b.astype(np.float64) ** 2)) if b.size else 1.0
    err = np.max(np.abs(a - b)) / scale if a.size else 0.0
    check(a.shape == b.shape and err <= rtol, "%s: shape %s vs %s, worst error %g of the rows' rms" % (what, a.shape, b.shape, err))


EX = pool(2)


def run(text, max_frames, cp_cache, env_extra=None):
    """Starts the probe (the requests run side by side); pass the result to finish."""
    tmp = tempfile.mkdtemp(prefix="tts_ref_")
    prefix = os.path.join(tmp, "p")
    env = dict(os.environ, YDTTS_DUMP_CODES=prefix + ".codes", GGML_NUM_THREADS="2", **(env_extra or {}))
    for k in ("YDTTS_EOS_BOOST", "YDTTS_EOS_NATURAL", "YDTTS_STREAM_CHUNK", "YDTTS_DECODER_SUBPROC"):
        if k not in (env_extra or {}):
            env.pop(k, None)
    return start(EX, [PROBE, os.path.join(FX, "talker.gguf"), os.path.join(FX, "vocab.gguf"), MODEL, text,
                      str(max_frames), str(cp_cache), prefix], env=env), prefix


def finish(started):
    fut, prefix = started
    p = fut.result()
    if p.returncode != 0:
        print(p.stderr[-3000:])
        raise SystemExit("probe failed")
    status, n_frames = map(int, p.stdout.split())
    out = {"status": status, "n_frames": n_frames, "stderr": p.stderr,
           "tokens": np.fromfile(prefix + ".tokens", dtype="<i4"),
           "rows": np.fromfile(prefix + ".rows", dtype="<f4").reshape(-1, H),
           "special": np.fromfile(prefix + ".special", dtype="<f4").reshape(13, H),
           "codes": np.fromfile(prefix + ".codes", dtype="<i4").reshape(-1, 16),
           "logits0": np.fromfile(prefix + ".logits0", dtype="<f4"),
           "hidden0": np.fromfile(prefix + ".hidden0", dtype="<f4")}
    return out


def start_request(text, max_frames, cp_cache=1, boost=True, natural=False):
    env = {}
    if not boost:
        env["YDTTS_EOS_BOOST"] = "0"
    if natural:
        env["YDTTS_EOS_NATURAL"] = "1"
    return run(text, max_frames, cp_cache, env)


def compare_request(name, started, text, max_frames, cp_cache=1, boost=True, natural=False):
    got = finish(started)
    tokens = [int(t) for t in got["tokens"]]
    check(tokens[:3] == [151644, 77091, 198] and tokens[-5:] == [151645, 198, 151644, 77091, 198],
          name + ": prompt template ids")
    close(got["rows"], REF.prefill_rows(tokens), name + ": prefill rows")
    want = REF.synthesize(tokens, max_frames, boost=boost, natural=natural)
    check(got["status"] == 0, "%s: status %d" % (name, got["status"]))
    n = len(want["codes"])
    check(got["n_frames"] == n, "%s: %d frames, reference %d" % (name, got["n_frames"], n))
    check(got["codes"].shape == want["codes"].shape and np.array_equal(got["codes"], want["codes"]),
          "%s: codes differ from the reference\n%s\n%s" % (name, got["codes"][:, :4], want["codes"][:, :4]))
    # llama.cpp's talker against the float64 one on this prompt: the greedy gaps must dwarf it
    logits0, hidden0 = REF.talker.forward(REF.prefill_rows(tokens))
    talker_err = float(np.max(np.abs(got["logits0"] - logits0)))
    close(got["hidden0"], hidden0, name + ": talker hidden state", rtol=1e-3)
    check(talker_err < 5e-3, "%s: talker logits off by %g" % (name, talker_err))
    tm, cm = min(want["talker_margins"]), min(want["cp_margins"] or [1.0])
    check(tm > 4 * talker_err, "%s: reference talker choice too close to call (%g vs error %g)" % (name, tm, talker_err))
    # the code predictor computes in single precision: about 1e-5 of the logits' spread
    check(cm > 1e-4, "%s: reference code-predictor choice too close to call (%g std)" % (name, cm))
    for kind, step, rank in want["events"]:
        line = ("eos: degeneration break at step %d\n" % step if kind == "degeneration"
                else "eos: armed %s at step %d (rank=%d)\n" % (kind, step, rank))
        check(line in got["stderr"], "%s: missing line %r" % (name, line))
    check(got["stderr"].count("eos: ") == len(want["events"]), name + ": eos lines " + repr(
        [l for l in got["stderr"].splitlines() if l.startswith("eos: ")]))
    print("%s: %d frames, events %s, talker gap >= %.4f (logit error %.2g), code-predictor gap >= %.4f std" %
          (name, n, want["events"], tm, talker_err, cm))


# Every probe first: they run while the reference computes.
requests = [
    ("short text, hard fallback ends the speech", "Merci", 40, {}),
    ("sentence, limited frames", "Bonjour tout le monde.", 10, {}),
    ("no end-of-speech boost", "Merci", 12, dict(boost=False)),
    ("natural arming allowed, eos never among the 300 best", "Merci", 40, dict(natural=True)),
    ("recomputing code predictor", "Oui", 3, dict(cp_cache=0)),
    ("empty text", "", 40, {}),
]
load_run = run("Oui", 0, 1)
started = [start_request(text, frames, **kw) for _, text, frames, kw in requests]

# rows computed once at load
got = finish(load_run)
P, R, C = REF.special_rows()
close(got["special"][0:3], P, "tts_special_proj")
close(got["special"][3:6], R, "role_prefix_proj")
check(np.array_equal(got["special"][6:13], C), "codec_prefix is copied, not computed")

for (name, text, frames, kw), st in zip(requests, started):
    compare_request(name, st, text, frames, **kw)
EX.shutdown()

print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
