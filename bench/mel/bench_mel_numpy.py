"""Vectorised numpy log-mel (np.fft.rfft, matrix projection) of the same two workloads, for scale.

Not bit-exact with the engine (FFT library, float64 where numpy prefers it): a speed anchor only.
usage: bench_mel_numpy.py <runs>
"""
import sys
import time

import numpy as np


def logmel(x, n_fft, hop, win, n_mels, pad, n_frames, floor, periodic, power, norm):
    if n_frames:
        x = np.concatenate([x[:hop * n_frames], np.zeros(max(0, hop * n_frames - len(x)), np.float32)])
    y = np.pad(x, pad, mode="reflect")
    w = np.hanning(win + 1)[:-1] if periodic else np.hanning(win)
    F = n_frames or (len(y) - n_fft) // hop + 1
    frames = np.lib.stride_tricks.sliding_window_view(y, n_fft)[::hop][:F] * np.pad(w, (0, n_fft - win))
    S = np.abs(np.fft.rfft(frames.astype(np.float32), axis=1)) ** 2
    if not power:
        S = np.sqrt(S + 1e-9)
    basis = np.full((n_mels, n_fft // 2 + 1), 0.01, np.float32)
    mel = np.maximum(basis @ S.T.astype(np.float32), floor)
    out = np.log10(mel) if power else np.log(mel)
    if norm:
        out = (np.maximum(out, out.max() - 8) + 4) * 0.25
    return out


def bench(name, n, args, runs):
    x = np.random.default_rng(7).uniform(-0.5, 0.5, n).astype(np.float32)
    logmel(x, *args)
    ts = []
    for _ in range(runs):
        t0 = time.perf_counter()
        logmel(x, *args)
        ts.append(time.perf_counter() - t0)
    print(f"{name}: best {min(ts) * 1e3:.1f} ms, mean {np.mean(ts) * 1e3:.1f} ms over {runs} runs")


runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
bench("numpy whisper 30 s", 16000 * 30, (400, 160, 400, 80, 200, 3000, 1e-10, True, True, True), runs)
bench("numpy speaker 15 s", 24000 * 15, (1024, 256, 1024, 128, 384, 0, 1e-5, False, False, False), runs)
