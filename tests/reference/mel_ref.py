"""Independent numpy reference of the log-mel front-end.

Written from the description of the recipe, emulating its single-precision steps with
float32 arrays (numpy rounds every elementwise operation, never fuses). The recipe asks for
the single-precision cosine, sine and logarithms: those are the C library's cosf, sinf, logf
and log10f, called here one value at a time (numpy's own float32 kernels round differently
from them on a fraction of arguments). Where the recipe asks for double precision (the
radix-2 stage roots) Python's double cos/sin are used and rounded once.

`variant` switches deliberate faults on, to prove the comparison can see them:
  "symmetric_window"  symmetric Hann where the preset asks for a periodic one
  "reduced_angle"     DFT angle reduced modulo 2*pi before cos/sin
"""
import ctypes
import ctypes.util
import math

import numpy as np

f32 = np.float32
TWO_PI_F = f32(6.2831855)

SPEAKER = dict(sample_rate=24000, n_fft=1024, hop_length=256, win_length=1024, n_mels=128, pad=384,
               n_frames=0, mel_floor=f32(1e-5), periodic_window=0, power_log10=0, whisper_norm=0)
WHISPER = dict(sample_rate=16000, n_fft=400, hop_length=160, win_length=400, n_mels=80, pad=200,
               n_frames=3000, mel_floor=f32(1e-10), periodic_window=1, power_log10=1, whisper_norm=1)


_libm = ctypes.CDLL(ctypes.util.find_library("m"))


def _f1(name):
    fn = getattr(_libm, name)
    fn.restype = ctypes.c_float
    fn.argtypes = [ctypes.c_float]
    vec = np.vectorize(lambda v: fn(v), otypes=[f32])
    return lambda x: vec(np.asarray(x, dtype=f32)).astype(f32)


rcos, rsin, rlog, rlog10 = _f1("cosf"), _f1("sinf"), _f1("logf"), _f1("log10f")


def hann(win, periodic):
    i = np.arange(win, dtype=f32)
    d = f32(win) if periodic else f32(win - 1)
    return ((f32(1) - rcos((i * TWO_PI_F) / d)) * f32(0.5)).astype(f32)


def fft_power(frames):
    """frames: (F, n) float32 real input; returns (F, n//2+1) power, radix-2 with recurrence twiddles."""
    F, n = frames.shape
    re = frames.astype(f32).copy()
    im = np.zeros_like(re)
    # bit reversal permutation, built exactly as the in-place swap loop would leave it
    perm = np.arange(n)
    j = 0
    for i in range(1, n):
        bit = n >> 1
        while j & bit:
            j &= ~bit
            bit >>= 1
        j |= bit
        if i < j:
            perm[i], perm[j] = perm[j], perm[i]
    re, im = re[:, perm], im[:, perm]
    length = 2
    while length <= n:
        ang = -2.0 * math.pi / length
        c, s = f32(math.cos(ang)), f32(math.sin(ang))  # double, rounded once
        half = length // 2
        wr = np.empty(half, dtype=f32)
        wi = np.empty(half, dtype=f32)
        a, b = f32(1), f32(0)
        for k in range(half):
            wr[k], wi[k] = a, b
            a, b = f32(a * c - b * s), f32(a * s + b * c)
        re = re.reshape(F, n // length, length)
        im = im.reshape(F, n // length, length)
        ur, ui = re[:, :, :half], im[:, :, :half]
        xr, xi = re[:, :, half:], im[:, :, half:]
        vr = xr * wr - xi * wi
        vi = xr * wi + xi * wr
        re = np.concatenate([ur + vr, ur - vr], axis=2).reshape(F, n)
        im = np.concatenate([ui + vi, ui - vi], axis=2).reshape(F, n)
        length *= 2
    bins = n // 2 + 1
    return (re[:, :bins] * re[:, :bins] + im[:, :bins] * im[:, :bins]).astype(f32)


def dft_power(frames, variant=None):
    F, n = frames.shape
    bins = n // 2 + 1
    k = np.arange(bins, dtype=f32)[:, None]
    i = np.arange(n, dtype=f32)[None, :]
    theta = (i * (k * -TWO_PI_F)) / f32(n)
    if variant == "reduced_angle":
        theta = np.fmod(theta.astype(np.float64), 2.0 * np.pi).astype(f32)
    C, S = rcos(theta), rsin(theta)
    re = np.zeros((F, bins), dtype=f32)
    im = np.zeros((F, bins), dtype=f32)
    for j in range(n):  # sequential in n, as the sums are defined
        fj = frames[:, j:j + 1]
        re += fj * C[:, j]
        im += fj * S[:, j]
    return (re * re + im * im).astype(f32)


def compute(wave, basis, cfg, variant=None):
    """Returns (mel (n_mels, F) float32, F) or (None, 0) when the input is refused."""
    n_fft, hop, win = cfg["n_fft"], cfg["hop_length"], cfg["win_length"]
    p = cfg["pad"] if cfg["pad"] >= 0 else int((n_fft - hop) / 2)
    x = np.asarray(wave, dtype=f32)
    if cfg["n_frames"] >= 1:
        want = hop * cfg["n_frames"]
        x = np.concatenate([x[:want], np.zeros(max(0, want - len(x)), dtype=f32)])
    L = len(x)
    Lp = L + 2 * p
    if Lp < n_fft or (p >= 1 and L <= p):
        return None, 0
    y = np.concatenate([x[1:p + 1][::-1], x, x[L - 1 - p:L - 1][::-1]]) if p > 0 else x
    periodic = cfg["periodic_window"] != 0
    if variant == "symmetric_window":
        periodic = False
    w = hann(win, periodic)
    F = cfg["n_frames"] if cfg["n_frames"] >= 1 else (Lp - n_fft) // hop + 1
    idx = np.arange(F)[:, None] * hop + np.arange(n_fft)[None, :]
    frames = y[idx]
    wfull = np.zeros(n_fft, dtype=f32)
    wfull[:win] = w
    frames = (frames * wfull).astype(f32)
    pow2 = n_fft & (n_fft - 1) == 0
    S = fft_power(frames) if pow2 else dft_power(frames, variant)  # (F, bins)
    bins = n_fft // 2 + 1
    B = np.asarray(basis, dtype=f32).reshape(cfg["n_mels"], bins)
    if cfg["power_log10"] == 0:
        S = np.sqrt(S + f32(1e-9)).astype(f32)
    mel = np.zeros((cfg["n_mels"], F), dtype=f32)
    for k in range(bins):  # increasing k, single precision
        mel += B[:, k:k + 1] * S[:, k][None, :]
    mel = np.maximum(mel, cfg["mel_floor"])
    if cfg["power_log10"]:
        out = rlog10(mel)
    else:
        out = rlog(mel)
    if cfg["whisper_norm"] == 1:
        mx = out.max()
        out = ((np.maximum(out, f32(mx - f32(8))) + f32(4)) * f32(0.25)).astype(f32)
    return out, F
