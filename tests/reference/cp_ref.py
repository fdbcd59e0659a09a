"""Independent numpy reference of the code predictor: the 5-layer network, the logits in both
summation orders (bit-exact, emulated in numpy), and the greedy code choice.

Functions:
  load_model(dir, f16_act=False)       -> Model (cp_f16.gguf, cp_heads.bin, cp_codec_embs.bin);
                                          f16_act: every matrix stored F16 is applied to its input
                                          rounded to half precision (a network that keeps F16
                                          matrices, as ggml's CPU product converts the activations)
  Model.predict(hidden, emb0, penalty) -> (codes [B,15], margins [B,15]); batched over B frames,
                                          float64 network, greedy choice after the repetition
                                          penalty over the codes already drawn in the frame
  logits_sequential(y, head)           -> float32 [rows]: s = s + y[i]*h[i], index order
  logits_four_acc(y, head)             -> float32 [rows]: four 4-lane FMA accumulators
"""
import os

import numpy as np

D = 1024
N_LAYER = 5
N_HEAD = 16
N_KV = 8
HEAD = 128
N_CB = 15
N_CODE = 2048
EPS = 1e-6
THETA = 1e6
SCALE = float(np.float32(1.0 / np.sqrt(128.0)))
TABLE = N_CB * N_CODE * D


def _rms(x, w):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + EPS) * w


def _rope(x, pos):
    # x [..., n, HEAD]; NEOX pairing: value i turns with value i + 64.
    i = np.arange(HEAD // 2, dtype=np.float64)
    ang = np.asarray(pos, dtype=np.float64)[:, None] * THETA ** (-2.0 * i / HEAD)
    c, s = np.cos(ang), np.sin(ang)
    x0, x1 = x[..., : HEAD // 2], x[..., HEAD // 2:]
    return np.concatenate([x0 * c - x1 * s, x0 * s + x1 * c], axis=-1)


class Model:
    def __init__(self, w, heads, embs, half=()):
        self.w = w            # name -> float64 array, numpy shape (rows, row length)
        self.half = set(half)  # matrices whose input is rounded to float16 first
        self.heads = heads    # float32 [15, 2048, 1024]
        self.embs = embs      # float32 [15, 2048, 1024]

    def _layer(self, l, x, pos, cache):
        """x [B, n, D] at positions pos; cache: dict with lists of K, V [B, P, N_KV, HEAD]."""
        g = lambda s: self.w["blk.%d.%s" % (l, s)]
        B, n, _ = x.shape
        h = _rms(x, g("attn_norm.weight"))
        mm = lambda a, s: self._mm(a, "blk.%d.%s" % (l, s))
        q = mm(h, "attn_q.weight").reshape(B, n, N_HEAD, HEAD)
        k = mm(h, "attn_k.weight").reshape(B, n, N_KV, HEAD)
        v = mm(h, "attn_v.weight").reshape(B, n, N_KV, HEAD)
        q = _rms(q, g("attn_q_norm.weight"))
        k = _rms(k, g("attn_k_norm.weight"))
        q = _rope(q.transpose(0, 2, 1, 3), pos)          # [B, H, n, HEAD]
        k = _rope(k.transpose(0, 2, 1, 3), pos).transpose(0, 2, 1, 3)
        K = np.concatenate([cache["k"][l], k], axis=1) if cache["k"][l] is not None else k
        V = np.concatenate([cache["v"][l], v], axis=1) if cache["v"][l] is not None else v
        cache["k"][l], cache["v"][l] = K, V
        kh = np.repeat(K.transpose(0, 2, 1, 3), 2, axis=1)   # [B, H, P, HEAD]: head i uses kv head i//2
        vh = np.repeat(V.transpose(0, 2, 1, 3), 2, axis=1)
        s = np.einsum("bhqd,bhkd->bhqk", q, kh) * SCALE
        kpos = np.arange(K.shape[1])
        s = np.where(kpos[None, :] <= np.asarray(pos)[:, None], s, -np.inf)
        s = np.exp(s - s.max(axis=-1, keepdims=True))
        s /= s.sum(axis=-1, keepdims=True)
        o = np.einsum("bhqk,bhkd->bqhd", s, vh).reshape(B, n, N_HEAD * HEAD)
        x = x + mm(o, "attn_output.weight")
        f = _rms(x, g("ffn_norm.weight"))
        gate = mm(f, "ffn_gate.weight")
        up = mm(f, "ffn_up.weight")
        return x + mm((gate / (1.0 + np.exp(-gate))) * up, "ffn_down.weight")

    def _mm(self, a, name):
        if name in self.half:
            a = a.astype(np.float16).astype(np.float64)
        return a @ self.w[name].T

    def _step(self, x, pos0, cache):
        pos = np.arange(pos0, pos0 + x.shape[1])
        for l in range(N_LAYER):
            x = self._layer(l, x, pos, cache)
        return _rms(x[:, -1, :], self.w["output_norm.weight"])

    def predict(self, hidden, emb0, penalty=1.0):
        """hidden, emb0 [B, 1024]. Returns codes [B, 15] (int) and the margin between the chosen
        logit and the runner-up at each step, relative to the logits' standard deviation."""
        B = hidden.shape[0]
        cache = {"k": [None] * N_LAYER, "v": [None] * N_LAYER}
        x = np.stack([hidden, emb0], axis=1).astype(np.float64)
        codes = np.zeros((B, N_CB), dtype=np.int64)
        margins = np.zeros((B, N_CB))
        pos0 = 0
        for j in range(N_CB):
            y = self._step(x, pos0, cache)
            pos0 += x.shape[1]
            logits = y @ self.heads[j].astype(np.float64).T
            for b in range(B):
                row = logits[b].copy()
                if penalty != 1.0:
                    for c in codes[b, :j]:
                        row[c] = row[c] / penalty if row[c] > 0 else row[c] * penalty
                order = np.argsort(-row)
                codes[b, j] = order[0]
                margins[b, j] = (row[order[0]] - row[order[1]]) / np.std(logits[b])
            if j < N_CB - 1:
                x = self.embs[j][codes[:, j]].astype(np.float64)[:, None, :]
        return codes, margins


def load_model(d, f16_act=False):
    from gguf import GGUFReader
    r = GGUFReader(os.path.join(d, "cp_f16.gguf"))
    w, half = {}, []
    for t in r.tensors:
        a = np.asarray(t.data)
        if a.dtype not in (np.float16, np.float32):
            raise ValueError("unsupported tensor type for the reference: %s" % t.name)
        w[t.name] = a.astype(np.float64).reshape([int(s) for s in reversed(t.shape)])
        if f16_act and a.dtype == np.float16 and w[t.name].ndim == 2:
            half.append(t.name)
    heads = np.fromfile(os.path.join(d, "cp_heads.bin"), dtype="<f4", count=TABLE).reshape(N_CB, N_CODE, D)
    embs = np.fromfile(os.path.join(d, "cp_codec_embs.bin"), dtype="<f4", count=TABLE).reshape(N_CB, N_CODE, D)
    return Model(w, heads, embs, half)


# --- logits in the two fixed summation orders, exact in float32 --------------------------------

def logits_sequential(y, head):
    """s = s + (y[i] * h[i]) for i in index order; every product and sum rounded to float32."""
    y = np.asarray(y, dtype=np.float32)
    head = np.asarray(head, dtype=np.float32)
    s = np.zeros(head.shape[0], dtype=np.float32)
    for i in range(y.shape[0]):
        s = s + y[i] * head[:, i]
    return s


def _fma32(a, b, c):
    """Correctly rounded float32 a*b + c, elementwise. The product of two float32 is exact in
    float64; the float64 sum is rounded to odd (exact error by TwoSum), which makes the final
    rounding to float32 a single correct rounding."""
    p = a.astype(np.float64) * b.astype(np.float64)
    c64 = c.astype(np.float64)
    s = p + c64
    bb = s - p
    err = (p - (s - bb)) + (c64 - bb)
    odd = (s.view(np.uint64) & np.uint64(1)).astype(bool)
    toward = np.nextafter(s, np.where(err > 0, np.inf, -np.inf))
    r = np.where((err == 0) | odd, s, toward)
    return r.astype(np.float32)


def logits_four_acc(y, head):
    """Accumulator m (0..3), lane k (0..3) sums fma over values 16b + 4m + k, b = 0..63;
    t = (a0 + a1) + (a2 + a3) per lane; logit = (t0 + t1) + (t2 + t3)."""
    y = np.asarray(y, dtype=np.float32)
    head = np.asarray(head, dtype=np.float32)
    rows = head.shape[0]
    acc = np.zeros((rows, 16), dtype=np.float32)    # column 4m + k is accumulator m, lane k
    for b in range(y.shape[0] // 16):
        acc = _fma32(np.broadcast_to(y[16 * b:16 * b + 16], (rows, 16)), head[:, 16 * b:16 * b + 16], acc)
    a0, a1, a2, a3 = acc[:, 0:4], acc[:, 4:8], acc[:, 8:12], acc[:, 12:16]
    t = (a0 + a1) + (a2 + a3)
    return (t[:, 0] + t[:, 1]) + (t[:, 2] + t[:, 3])
