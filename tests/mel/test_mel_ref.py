"""Compares ydrela_mel::compute with the independent numpy reference, both presets.

usage: test_mel_ref.py <mel_dump>

Tolerance: none, the outputs must be identical to the bit. The build never contracts
multiply-adds (-ffp-contract=off), every reduction runs in the recipe's order and precision in
both, and both call the same single-precision cosf/sinf/logf/log10f, so there is no rounding
freedom left. (Measured before settling on this: with correctly rounded transcendentals in the
reference instead, glibc's cosf differs in the last bit on 17 of the 1024 symmetric-window
arguments and logf on ~0.3% of arguments, which moved outputs by up to 2 ulp (speaker) and
5e-6 (Whisper); an exact comparison is stronger and simpler.)
Because the comparison is exact, the deliberate faults (symmetric Whisper window, DFT angle
reduced modulo 2*pi) must each change the output, and the test checks that they do.
"""
import os
import sys
import tempfile

import numpy as np

import mel_ref
from gen_mel import mel_dir
from gen_speech import speech_dir
from side_by_side import pool, start

DUMP = sys.argv[1]
MELS = mel_dir()
SPEECH = speech_dir()
BASIS = {"speaker": os.path.join(MELS, "mel_basis_qwen3tts.bin"), "whisper": os.path.join(MELS, "mel_filters.bin")}
CFG = {"speaker": mel_ref.SPEAKER, "whisper": mel_ref.WHISPER}
TMP = tempfile.mkdtemp(prefix="mel_ref_")
failures = []


EX = pool()
RUNS = []


def start_engine(preset, wave):
    """Starts mel_dump on wave (the runs go side by side); pass the result to engine_result."""
    i = len(RUNS)
    src = os.path.join(TMP, f"in{i}.f32")
    out = os.path.join(TMP, f"out{i}.f32")
    np.asarray(wave, dtype=np.float32).tofile(src)
    RUNS.append((preset, out, start(EX, [DUMP, preset, BASIS[preset], src, out])))
    return i


def engine_result(i):
    preset, out, run = RUNS[i]
    r = run.result()
    F = int(r.stdout.strip() or -1)
    if r.returncode != 0:
        return None, F, r.stderr
    n_mels = CFG[preset]["n_mels"]
    return np.fromfile(out, dtype=np.float32).reshape(n_mels, F), F, r.stderr


def basis(preset):
    return np.fromfile(BASIS[preset], dtype=np.float32)


def check(name, cond, detail=""):
    print(("ok   " if cond else "FAIL ") + name + (": " + detail if detail else ""))
    if not cond:
        failures.append(name)


rng = np.random.default_rng(1234)
sr = {"speaker": 24000, "whisper": 16000}


def sine(n, rate, hz=440.0):
    return (0.5 * np.sin(2 * np.pi * hz * np.arange(n) / rate)).astype(np.float32)


def noise(n):
    return rng.uniform(-0.9, 0.9, n).astype(np.float32)


speech24 = np.fromfile(os.path.join(SPEECH, "en_24k.f32"), dtype=np.float32)
speech16 = np.fromfile(os.path.join(SPEECH, "fr_16k.f32"), dtype=np.float32)
cases = [
    ("speaker", "speech", speech24),
    ("speaker", "silence", np.zeros(24000, np.float32)),
    ("speaker", "sine", sine(24000, 24000)),
    ("speaker", "noise", noise(24000)),
    ("speaker", "385 samples", noise(385)),
    ("speaker", "15 s", np.tile(speech24, 4)[:15 * 24000]),
    ("whisper", "speech", speech16),
    ("whisper", "silence", np.zeros(16000, np.float32)),
    ("whisper", "empty", np.zeros(0, np.float32)),
    ("whisper", "sine", sine(16000 * 5, 16000, 1000.0)),
    ("whisper", "noise", noise(16000 * 3)),
    ("whisper", "40 s", np.concatenate([np.tile(speech16, 5)[:16000 * 30], noise(16000 * 10)])),
]

expected_frames = {("speaker", "speech"): (len(speech24) + 768 - 1024) // 256 + 1,
                   ("speaker", "silence"): 93, ("speaker", "385 samples"): 1,
                   ("speaker", "15 s"): 15 * 24000 // 256}
# Every engine run first, the references meanwhile; the refusals too.
runs = [start_engine(preset, wave) for preset, _, wave in cases]
refusals = [(n, msg, start_engine("speaker", noise(n)))
            for n, msg in ((384, None), (255, "ydrela_mel::compute: wav trop court (1023 < 1024)"))]
for (preset, name, wave), run in zip(cases, runs):
    got, F, err = engine_result(run)
    if (preset, name) == ("whisper", "empty"):
        empty = got
    ref, Fr = mel_ref.compute(wave, basis(preset), CFG[preset])
    label = f"{preset} {name}"
    if got is None:
        check(label, False, "engine refused: " + err.strip())
        continue
    check(label + " frames", F == Fr and F == expected_frames.get((preset, name), Fr), f"{F} vs {Fr}")
    same = np.array_equal(got.view(np.uint32), ref.view(np.uint32))
    check(label + " identical", same, f"max abs diff {np.abs(got - ref).max():.3g}")
    if preset == "whisper" and name in ("speech", "noise"):
        for variant in ("symmetric_window", "reduced_angle"):
            bad, _ = mel_ref.compute(wave, basis(preset), CFG[preset], variant)
            dv = np.abs(bad - got).max()
            check(f"{label} sees {variant}", dv > 0, f"variant moves output by {dv:.3g}")

# Whisper silence: every value is (-10 + 4) * 0.25.
check("whisper empty is -1.5 everywhere", empty is not None and empty.shape[1] == 3000 and np.all(empty == -1.5))

# Refusals: 384 samples (reflect padding impossible) and 255 (too short, with the message).
for n, msg, run in refusals:
    got, F, err = engine_result(run)
    check(f"speaker {n} samples refused", got is None and F == 0, err.strip())
    if msg:
        check(f"speaker {n} message", msg in err, err.strip())

EX.shutdown()
print("all checks passed" if not failures else f"FAILED: {failures}")
sys.exit(1 if failures else 0)
