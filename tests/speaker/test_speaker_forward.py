"""x-vectors and block outputs of the engine against the float64 numpy reference of the graph,
both fed the same mel matrix (the one the engine computed, written out by the probe)."""
import os
import sys
import tempfile

import numpy as np

import speaker_ref
from gen_speaker import speaker_dir
from gen_speech import speech_dir
from side_by_side import pool, start

PROBE = sys.argv[1]
FX = speaker_dir()
SP = speech_dir()

# Tolerances, as max |difference| / max |reference|. Both sides round kernels and convolution inputs
# to half precision, but the engine reaches those roundings through float32 sums, so an input lying
# next to a half-precision rounding boundary can land one half-precision step (2^-11 relative) away
# from the reference's. Block 0 has no such input (the mel is exact float32) and agrees to ~1e-7.
# Inside a block the eight chained Res2Net convolutions and tdnn2 each round their input, and a few
# percent of the values carry such a flip: up to ~5e-4 for one block fed the engine's own input
# (TOL_LOCAL), compounding to ~1e-3 over three blocks (TOL_BLOCK). Pooling averages them out in the
# x-vector (~2e-4 seen, TOL). A structural fault is orders of magnitude above (variants at the end).
TOL_LOCAL = 1e-3
TOL_BLOCK = 3e-3
TOL = 1e-3


def rel_err(a, b):
    return float(np.max(np.abs(a - b)) / max(np.max(np.abs(b)), 1e-30))


def start_probe(ex, gguf, wave, d, threads=3):
    """Starts the probe on wave in its own folder d; returns what read_probe needs."""
    os.makedirs(d)
    wf = os.path.join(d, "wave.f32")
    np.asarray(wave, dtype=np.float32).tofile(wf)
    env = dict(os.environ, YDTTS_SPK_THREADS=str(threads))
    for b in range(4):
        env[f"YDTTS_DUMP_B{b}"] = os.path.join(d, f"b{b}.f32")
    xv, melf = os.path.join(d, "xv.bin"), os.path.join(d, "mel.f32")
    return start(ex, [PROBE, gguf, os.path.join(FX, "mel_basis.bin"), wf, xv, melf], env=env), d


def read_probe(run):
    fut, d = run
    r = fut.result()
    assert r.returncode == 0, (r.returncode, r.stderr)
    mel = np.fromfile(os.path.join(d, "mel.f32"), dtype=np.float32)
    T = mel.size // 128
    blocks = [np.fromfile(os.path.join(d, f"b{b}.f32"), dtype=np.float32) for b in range(4)]
    return np.fromfile(os.path.join(d, "xv.bin"), dtype=np.float32), mel.reshape(128, T), blocks


def main():
    en = np.fromfile(os.path.join(SP, "en_24k.f32"), dtype=np.float32)
    lng = np.fromfile(os.path.join(SP, "long_24k.f32"), dtype=np.float32)[:15 * 24000]
    fr = np.fromfile(os.path.join(SP, "fr_24k.f32"), dtype=np.float32)
    cases = [
        ("enc.gguf", "en", en, None),
        ("enc.gguf", "long 15 s", lng, 1406),
        ("enc.gguf", "385 samples", en[12000:12385], 1),
        ("enc_k3.gguf", "fr", fr, None),
    ]
    failures = 0
    worst = 0.0
    with tempfile.TemporaryDirectory() as tmp, pool(3) as ex:
        # The probes run side by side; the first case's run also serves the variants below.
        runs = [start_probe(ex, os.path.join(FX, gguf), wave, os.path.join(tmp, str(i)))
                for i, (gguf, _, wave, _) in enumerate(cases)]
        run1 = start_probe(ex, os.path.join(FX, "enc.gguf"), en, os.path.join(tmp, "1thread"), threads=1)
        for (gguf, label, wave, want_T), run in zip(cases, runs):
            W = speaker_ref.load_gguf(os.path.join(FX, gguf))
            v, mel, blocks = read_probe(run)
            if label == "en":
                en_v, en_mel = v, mel
            T = mel.shape[1]
            ref, outs = speaker_ref.forward(W, mel)
            errs = [rel_err(v, ref)]
            if want_T is not None and T != want_T:
                print(f"FAIL {gguf} {label}: T={T}, expected {want_T}")
                failures += 1
            for b, (got, r) in enumerate(zip(blocks, outs)):
                if got.size != r.size:
                    print(f"FAIL {gguf} {label}: block {b} dump holds {got.size} values, expected {r.size}")
                    failures += 1
                    continue
                errs.append(rel_err(got.reshape(r.shape), r))
            # each block again, fed the engine's own output of the previous one
            C = outs[0].shape[0]
            local = [rel_err(blocks[B].reshape(C, -1), speaker_ref.block(W, blocks[B - 1].reshape(C, -1), B))
                     for B in (1, 2, 3)]
            ok = v.shape == (1024,) and errs[0] <= TOL and max(errs[1:]) <= TOL_BLOCK and max(local) <= TOL_LOCAL
            worst = max(worst, errs[0])
            print(f"{'ok  ' if ok else 'FAIL'} {gguf} {label}: T={T} x-vector err={errs[0]:.2e} "
                  f"blocks={' '.join(f'{e:.1e}' for e in errs[1:])} local={' '.join(f'{e:.1e}' for e in local)}")
            failures += 0 if ok else 1

        # The comparison must see structural faults of the graph.
        W = speaker_ref.load_gguf(os.path.join(FX, "enc.gguf"))
        v, mel = en_v, en_mel
        for variant in ("no_chain", "dilation1"):
            speaker_ref.VARIANT = variant
            e = rel_err(v, speaker_ref.forward(W, mel)[0])
            speaker_ref.VARIANT = None
            seen = e > 20 * TOL
            print(f"{'ok  ' if seen else 'FAIL'} variant {variant}: err={e:.2e} (must exceed {20 * TOL:.0e})")
            failures += 0 if seen else 1

        # Thread count does not change the arithmetic.
        v1, _, _ = read_probe(run1)
        if not np.array_equal(v1, v):
            print("FAIL: 1 thread and 3 threads give different x-vectors")
            failures += 1
    print(f"worst x-vector relative error {worst:.2e}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
