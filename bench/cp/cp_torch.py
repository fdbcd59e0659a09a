"""PyTorch CPU side-by-side of the code predictor: the same 15-step loop per frame with a
key/value cache (one 2-row step, then fourteen 1-row steps), F32 weights, greedy codes.

usage: cp_torch.py <model_dir> <frames> <threads>
Prints one line: "torch threads=%d ms_per_frame=%.1f blas=<what threadpoolctl sees>".
Run it with OPENBLAS_NUM_THREADS set to the same thread count.
"""
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "reference"))

D, L, H, KV, HD, CB, NC = 1024, 5, 16, 8, 128, 15, 2048


def load(d):
    from gguf import GGUFReader
    r = GGUFReader(os.path.join(d, "cp_f16.gguf"))
    w = {t.name: torch.from_numpy(np.asarray(t.data).astype(np.float32).reshape([int(s) for s in reversed(t.shape)]).copy())
         for t in r.tensors}
    n = CB * NC * D
    heads = torch.from_numpy(np.fromfile(os.path.join(d, "cp_heads.bin"), dtype="<f4", count=n).reshape(CB, NC, D))
    embs = torch.from_numpy(np.fromfile(os.path.join(d, "cp_codec_embs.bin"), dtype="<f4", count=n).reshape(CB, NC, D))
    return w, heads, embs


def rms(x, w):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-6) * w


def linear(x, w, b=None):
    """x @ w.T (+ b), as F.linear. A single row goes to torch.mv: F.linear on one row takes
    OpenBLAS's general matrix product, about 5x slower than its matrix-vector kernel."""
    if x.dim() == 1 or (x.dim() == 2 and x.shape[0] == 1):
        y = torch.mv(w, x.reshape(-1)).view(*x.shape[:-1], w.shape[0])
        return y if b is None else y + b
    return F.linear(x, w, b)


class Net:
    def __init__(self, w, heads, embs):
        self.w, self.heads, self.embs = w, heads, embs
        inv = 1e6 ** (-torch.arange(0, HD // 2, dtype=torch.float32) * 2 / HD)
        ang = torch.arange(16, dtype=torch.float32)[:, None] * inv[None, :]
        self.cos, self.sin = ang.cos(), ang.sin()
        self.W = [[w["blk.%d.%s" % (l, s)] for s in (
            "attn_norm.weight", "attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_q_norm.weight",
            "attn_k_norm.weight", "attn_output.weight", "ffn_norm.weight", "ffn_gate.weight", "ffn_up.weight",
            "ffn_down.weight")] for l in range(L)]
        self.out_norm = w["output_norm.weight"]

    def rope(self, x, p0):  # x [n, heads, HD]
        n = x.shape[0]
        c, s = self.cos[p0:p0 + n, None, :], self.sin[p0:p0 + n, None, :]
        x0, x1 = x[..., :HD // 2], x[..., HD // 2:]
        return torch.cat([x0 * c - x1 * s, x0 * s + x1 * c], -1)

    def step(self, x, p0, kc, vc):
        n = x.shape[0]
        for l in range(L):
            an, wq, wk, wv, qn, kn, wo, fn, wg, wu, wd = self.W[l]
            h = rms(x, an)
            q = self.rope(rms(linear(h, wq).view(n, H, HD), qn), p0)
            k = self.rope(rms(linear(h, wk).view(n, KV, HD), kn), p0)
            v = linear(h, wv).view(n, KV, HD)
            kc[l][p0:p0 + n] = k
            vc[l][p0:p0 + n] = v
            K = kc[l][:p0 + n].transpose(0, 1).repeat_interleave(2, 0)  # [H, P, HD]
            V = vc[l][:p0 + n].transpose(0, 1).repeat_interleave(2, 0)
            s = torch.matmul(q.transpose(0, 1), K.transpose(1, 2)) * 0.088388346
            if n > 1:
                mask = torch.arange(p0 + n)[None, :] > (p0 + torch.arange(n))[:, None]
                s = s.masked_fill(mask, float("-inf"))
            o = torch.matmul(torch.softmax(s, -1), V).transpose(0, 1).reshape(n, H * HD)
            x = x + linear(o, wo)
            f = rms(x, fn)
            x = x + linear(F.silu(linear(f, wg)) * linear(f, wu), wd)
        return rms(x[-1], self.out_norm)

    def frame(self, hidden, emb0, kc, vc):
        x = torch.stack([hidden, emb0])
        p0, codes = 0, []
        for j in range(CB):
            y = self.step(x, p0, kc, vc)
            p0 += x.shape[0]
            c = int(torch.argmax(self.heads[j] @ y))
            codes.append(c)
            x = self.embs[j][c][None, :]
        return codes


def main():
    d, frames, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    torch.set_num_threads(threads)
    net = Net(*load(d))
    g = torch.Generator().manual_seed(42)
    inp = torch.randn(8, 2, D, generator=g)
    kc = [torch.zeros(16, KV, HD) for _ in range(L)]
    vc = [torch.zeros(16, KV, HD) for _ in range(L)]
    with torch.inference_mode():
        net.frame(inp[0, 0], inp[0, 1], kc, vc)
        t0 = time.perf_counter()
        for i in range(frames):
            net.frame(inp[(i + 1) % 8, 0], inp[(i + 1) % 8, 1], kc, vc)
        ms = (time.perf_counter() - t0) * 1e3 / frames
    try:
        from threadpoolctl import threadpool_info
        blas = ";".join("%s/%s/%s/threads=%s" % (i.get("internal_api"), i.get("threading_layer", "-"),
                                                 i.get("architecture", "-"), i.get("num_threads"))
                        for i in threadpool_info())
    except ImportError:
        blas = "threadpoolctl missing"
    print("torch threads=%d ms_per_frame=%.1f blas=%s" % (threads, ms, blas))


if __name__ == "__main__":
    main()
