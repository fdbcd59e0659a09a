"""Decoder::forward against the float64 numpy reference, stage by stage, on the small model.

usage: test_decoder_ref.py <decoder_run>

Tolerance: 2e-5 absolute on every stage output, scaled by the stage's largest magnitude when above 1.
The engine computes in single precision (F16 weights are widened, activations never rounded to
F16); with this fixture's weights a 1e-7 relative perturbation of the vocoder input moves the
samples by about 3e-7, and the measured gap to float64 is about 4e-6 after ~45 sequential layers
(sums of at most 7 x 24 products each). 2e-5 leaves a 5x margin over rounding noise while a wrong
tap, stride, dilation, padding side or constant moves samples by 1e-3 or more.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

import decoder_ref as R
from gen_decoder import small_dir

TOL = 2e-5
STAGES = ["stage1_quantizer", "stage2_pre_conv", "stage3_pre_transformer", "stage4_upsample", "stage5_wav"]


def codes_for(T, rng):
    c = rng.integers(0, 2048, (T, 16)).astype(np.int32)
    if T:
        # both edges of every table, in the first and the last frame
        c[0, ::2] = 0
        c[0, 1::2] = 2047
        c[-1, :] = 2047 if T > 1 else c[-1, :]
    return c


def main():
    run = sys.argv[1]
    fx = small_dir()
    rng = np.random.default_rng(7)
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for T in (0, 1, 5, 37):
            frames = codes_for(T, rng)
            cpath = os.path.join(tmp, f"codes{T}.bin")
            frames.tofile(cpath)
            for model in ("small_f32.gguf", "small_f16.gguf"):
                path = os.path.join(fx, model)
                hp, w = R.load(path)
                ref = R.stages(hp, w, frames.T.copy()) if T else None
                for mode in ("cpu", "sched"):
                    dump = os.path.join(tmp, f"d_{T}_{model}_{mode}")
                    os.makedirs(dump)
                    out = os.path.join(tmp, "out.f32")
                    env = dict(os.environ, DECODER_DEBUG_DUMP_DIR=dump, GGML_NUM_THREADS="2")
                    p = subprocess.run([run, path, cpath, str(T), out, mode], env=env, capture_output=True, text=True)
                    tag = f"T={T} {model} {mode}"
                    if p.returncode != 0:
                        failures.append(f"{tag}: exit {p.returncode}: {p.stderr}")
                        continue
                    got = np.fromfile(out, np.float32)
                    if T == 0:
                        if got.size != 0 or os.listdir(dump):
                            failures.append(f"{tag}: T=0 must give no sample and no dump")
                        continue
                    if got.size != 1920 * T:
                        failures.append(f"{tag}: {got.size} samples, expected {1920 * T}")
                        continue
                    for name, r in zip(STAGES, ref):
                        a = np.fromfile(os.path.join(dump, name + ".bin"), np.float32).astype(np.float64)
                        r = np.asarray(r).reshape(-1)
                        if a.size != r.size:
                            failures.append(f"{tag} {name}: {a.size} floats, expected {r.size}")
                            continue
                        err = np.abs(a - r).max()
                        lim = TOL * max(1.0, np.abs(r).max())
                        print(f"{tag:28s} {name:24s} max|err| {err:.2e} (limit {lim:.1e})")
                        if not err <= lim:
                            failures.append(f"{tag} {name}: max|err| {err:.3e} > {lim:.1e}")
                    if not np.array_equal(got, np.fromfile(os.path.join(dump, "stage5_wav.bin"), np.float32)):
                        failures.append(f"{tag}: returned samples differ from the stage5_wav dump")
                    if not (np.abs(got) <= 1).all():
                        failures.append(f"{tag}: samples outside [-1, 1]")
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
