"""Independent numpy reference of the speaker encoder and of its reference-WAV reader.

forward(): the x-vector graph in float64. Two roundings are kept because the engine's arithmetic
has them by construction: every convolution kernel is taken at half precision, and so is every
convolution input (ggml's 1-D convolution gathers its input into a half-precision matrix first).
The squeeze-and-excitation products use the stored weights as they are.

read_wav(): the waveform the encoder must receive from a WAV file, emulating the single-precision
steps exactly (float32 arrays, never fused), with double precision where the reader asks for it.
"""
import struct

import numpy as np

import mel_ref

f32 = np.float32
DIL = (1, 2, 3, 4)
GROUPS, GROUP_W = 8, 64
EPS = 1e-12

# Deliberate faults, to prove the comparison can see them:
#   "no_chain"   every Res2Net group convolves its own channels only
#   "dilation1"  Res2Net convolutions without dilation
VARIANT = None


def load_gguf(path):
    """name -> float64 array in numpy order (outermost dimension first: kernels are (out, in, width))."""
    from gguf import GGUFReader
    r = GGUFReader(path)
    out = {}
    for t in r.tensors:
        shape = tuple(int(x) for x in reversed(t.shape.tolist()))
        out[t.name] = np.asarray(t.data, dtype=np.float64).reshape(shape)
    return out


def _half(x):
    return np.asarray(x, dtype=np.float64).astype(f32).astype(np.float16).astype(np.float64)


def conv(W, stem, x, p, d):
    """x (C, T) float64 -> (Cout, T') with half-precision kernel and input, zero padding p, dilation d."""
    w = _half(W[stem + ".weight"])  # (Cout, Cin, K)
    b = W[stem + ".bias"]
    cout, cin, K = w.shape
    assert x.shape[0] == cin
    xp = np.pad(_half(x), ((0, 0), (p, p)))
    T = xp.shape[1] - d * (K - 1)
    y = np.zeros((cout, T))
    for k in range(K):
        y += w[:, :, k] @ xp[:, k * d:k * d + T]
    return y + b[:, None]


def relu(x):
    return np.maximum(x, 0.0)


def block(W, x, B):
    pre = f"blocks.{B}"
    d = 1 if VARIANT == "dilation1" else DIL[B]
    h = relu(conv(W, pre + ".tdnn1.conv", x, 0, 1))
    ys = [h[0:GROUP_W]]
    for g in range(1, GROUPS):
        c = h[g * GROUP_W:(g + 1) * GROUP_W]
        inp = c if g == 1 or VARIANT == "no_chain" else c + ys[-1]
        ys.append(relu(conv(W, f"{pre}.res2net_block.blocks.{g - 1}.conv", inp, d, d)))
    t = relu(conv(W, pre + ".tdnn2.conv", np.concatenate(ys, 0), 0, 1))
    s = t.mean(axis=1)
    w1 = W[pre + ".se_block.conv1.weight"][:, :, 0]
    w2 = W[pre + ".se_block.conv2.weight"][:, :, 0]
    z = relu(w1 @ s + W[pre + ".se_block.conv1.bias"])
    g = 1.0 / (1.0 + np.exp(-(w2 @ z + W[pre + ".se_block.conv2.bias"])))
    return t * g[:, None] + x


def forward(W, mel):
    """mel (128, T) -> (x-vector (1024,), [out0, out1, out2, out3] each (C, T'))."""
    x = np.asarray(mel, dtype=np.float64)
    outs = [relu(conv(W, "blocks.0.conv", x, 2, 1))]
    for B in (1, 2, 3):
        outs.append(block(W, outs[-1], B))
    m = relu(conv(W, "mfa.conv", np.concatenate(outs[1:], 0), 0, 1))
    T = m.shape[1]
    mu_g = m.mean(axis=1, keepdims=True)
    sd_g = np.sqrt(((m - mu_g) ** 2).mean(axis=1, keepdims=True) + EPS)
    G = np.concatenate([m, np.repeat(mu_g, T, 1), np.repeat(sd_g, T, 1)], 0)
    a = np.tanh(relu(conv(W, "asp.tdnn.conv", G, 0, 1)))
    e = conv(W, "asp.conv", a, 0, 1)
    e = np.exp(e - e.max(axis=1, keepdims=True))
    w = e / e.sum(axis=1, keepdims=True)
    mu = (w * m).sum(axis=1, keepdims=True)
    sd = np.sqrt((w * (m - mu) ** 2).sum(axis=1, keepdims=True) + EPS)
    v = conv(W, "fc", np.concatenate([mu, sd], 0), 0, 1)
    return v[:, 0], outs


def mel(wave, basis):
    """Speaker log-mel (128, T) of a 24 kHz waveform, or (None, 0) when refused."""
    return mel_ref.compute(np.asarray(wave, dtype=f32), basis, mel_ref.SPEAKER)


# ---------------------------------------------------------------------------------------------
# Reference WAV reading

def read_wav(path):
    """-> (waveform float32 array at 24 kHz (may be empty), rate after resampling) or (None, message)."""
    data = open(path, "rb").read()
    if len(data) < 12 or data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        return None, "not a RIFF/WAVE file\n"
    ch = bits = rate = 0
    pos = 12
    off = -1
    size = 0
    while True:
        if pos + 8 > len(data):
            break
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        pos += 8
        if cid == b"fmt ":
            body = data[pos:pos + min(size, 16)].ljust(16, b"\0")
            ch, rate, bits = struct.unpack("<H", body[2:4])[0], struct.unpack("<I", body[4:8])[0], \
                struct.unpack("<H", body[14:16])[0]
        elif cid == b"data":
            off = pos
            break
        pos += size + (size & 1)
    if off < 0 or bits not in (16, 24) or ch not in (1, 2) or rate == 0:
        return None, f"WAV must be 16/24-bit mono/stereo (got ch={ch} bps={bits} sr={rate} data_off={off})\n"
    bps = bits // 8
    n = min(size // bps, 15 * rate * ch)
    raw = data[off:off + n * bps].ljust(n * bps, b"\0")
    if bps == 2:
        s = np.frombuffer(raw, dtype="<i2").astype(np.int64)
        x = s.astype(f32) * f32(1.0 / 32768.0)
    else:
        b = np.frombuffer(raw, dtype=np.uint8).reshape(-1, 3).astype(np.int64)
        s = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        s = np.where(s & 0x800000, s - 0x1000000, s)
        x = s.astype(f32) * f32(1.0 / 8388608.0)
    if ch == 2:
        F = n // 2
        x = ((x[0:2 * F:2] + x[1:2 * F:2]) * f32(0.5)).astype(f32)
    F = len(x)
    if rate != 24000 and F >= 2:
        ratio = 24000.0 / rate
        N = int(ratio * F)
        if N == 0:
            return np.zeros(0, dtype=f32), 24000
        src = np.arange(N, dtype=np.float64) / ratio
        i0 = src.astype(np.int64)
        i1 = np.where(i0 + 1 < F, i0 + 1, i0)
        frac = src - i0
        w0 = (1.0 - frac).astype(f32)
        w1 = frac.astype(f32)
        x = (x[i0] * w0 + x[i1] * w1).astype(f32)
        rate = 24000
    return x.astype(f32), rate
