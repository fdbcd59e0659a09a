"""PyTorch CPU implementation of the same decoder forward (float32), the benchmark's anchor.

usage: torch_decoder.py <decoder.gguf> [--T 12,50,150] [--threads 8,2] [--reps 3] [--check out.f32 codes.bin T]

Weights come from the GGUF through gguf-py (numpy order, the reverse of ggml's). Convolutions are
torch's own (oneDNN), matrix products go to the system BLAS (OpenBLAS, checked at start).
"""
import math
import re
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

PREFIX = "qwen3-tts-decoder-12hz."
RATES = (8, 5, 4, 3)


def blas_in_use():
    maps = open("/proc/self/maps").read()
    return sorted(set(re.findall(r"/\S*(?:openblas|libblas|mkl|dnnl)\S*", maps)))


def load(path):
    import gguf
    r = gguf.GGUFReader(path)
    hp = dict(num_attention_heads=16, head_dim=64, num_hidden_layers=8, rope_theta=10000.0, rms_norm_eps=1e-5)
    for f in r.fields.values():
        if f.name.startswith(PREFIX) and f.name[len(PREFIX):] in hp:
            k = f.name[len(PREFIX):]
            hp[k] = type(hp[k])(f.parts[f.data[0]][0])
    w = {t.name: torch.from_numpy(np.array(t.data, dtype=np.float32).reshape([int(n) for n in reversed(t.shape)]))
         for t in r.tensors}
    return hp, w


class TorchDecoder:
    def __init__(self, path):
        self.hp, self.w = load(path)
        w = self.w
        # Snake constants once, as the engine's scheduler path does at load.
        self.snake = {}
        for n in list(w):
            if n.endswith(".alpha") and n[:-6] + ".beta" in w:
                p = n[:-6]
                self.snake[p] = (torch.exp(w[n]).view(1, -1, 1), (1.0 / (torch.exp(w[p + ".beta"]) + 1e-9)).view(1, -1, 1))

    def snake_act(self, x, p):  # x [1, C, T]
        a, ib = self.snake[p]
        return x + ib * torch.sin(a * x) ** 2

    @torch.inference_mode()
    def forward(self, codes):  # codes [16, T] long
        w, hp = self.w, self.hp
        T = codes.shape[1]
        first = w["quantizer.rvq_first.cb.0.embedding"][codes[0]]
        rest = sum(w[f"quantizer.rvq_rest.cb.{q}.embedding"][codes[q + 1]] for q in range(15))
        x = first @ w["quantizer.rvq_first.output_proj.weight"][:, :, 0].T + rest @ w["quantizer.rvq_rest.output_proj.weight"][:, :, 0].T
        x = x.T.unsqueeze(0)  # [1, D, T]
        x = F.conv1d(F.pad(x, (2, 1)), w["pre_conv.weight"], w["pre_conv.bias"])[:, :, :T]
        x = x[0].T  # [T, C]
        x = x @ w["pre_transformer.input_proj.weight"].T + w["pre_transformer.input_proj.bias"]
        nh, hd, eps = self.hp["num_attention_heads"], self.hp["head_dim"], self.hp["rms_norm_eps"]
        pos = torch.arange(T, dtype=torch.float32)
        inv = hp["rope_theta"] ** (-2.0 * torch.arange(hd // 2, dtype=torch.float32) / hd)
        ang = pos[:, None] * inv[None, :]
        cos, sin = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]

        def rope(t):
            t0, t1 = t[..., :hd // 2], t[..., hd // 2:]
            return torch.cat([t0 * cos - t1 * sin, t0 * sin + t1 * cos], dim=-1)

        def rms(t, g):
            return t * torch.rsqrt(t.pow(2).mean(-1, keepdim=True) + eps) * g

        mask = torch.full((T, T), float("-inf")).triu(1)
        for L in range(hp["num_hidden_layers"]):
            p = f"pre_transformer.{L}"
            xn = rms(x, w[p + ".input_norm.weight"])
            q = rope((xn @ w[p + ".attn.q.weight"].T).view(T, nh, hd)).transpose(0, 1)
            k = rope((xn @ w[p + ".attn.k.weight"].T).view(T, nh, hd)).transpose(0, 1)
            v = (xn @ w[p + ".attn.v.weight"].T).view(T, nh, hd).transpose(0, 1)
            pr = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(hd) + mask, dim=-1)
            o = (pr @ v).transpose(0, 1).reshape(T, nh * hd)
            x = x + (o @ w[p + ".attn.o.weight"].T) * w[p + ".attn_layerscale"]
            xn = rms(x, w[p + ".post_attn_norm.weight"])
            x = x + ((F.silu(xn @ w[p + ".mlp.gate.weight"].T) * (xn @ w[p + ".mlp.up.weight"].T)) @ w[p + ".mlp.down.weight"].T) * w[p + ".mlp_layerscale"]
        x = rms(x, w["pre_transformer.norm.weight"])
        x = x @ w["pre_transformer.output_proj.weight"].T + w["pre_transformer.output_proj.bias"]
        x = x.T.unsqueeze(0)  # [1, C, T]
        for s in range(2):
            p = f"upsample.{s}"
            x = F.conv_transpose1d(x, w[p + ".convtr.weight"], w[p + ".convtr.bias"], stride=2)
            res = x
            h = F.conv1d(F.pad(x, (6, 0)), w[p + ".cnx.dwconv.weight"], w[p + ".cnx.dwconv.bias"], groups=x.shape[1])
            h = F.layer_norm(h.transpose(1, 2), (h.shape[1],), w[p + ".cnx.norm.weight"], w[p + ".cnx.norm.bias"], 1e-6)
            h = F.gelu(F.linear(h, w[p + ".cnx.pwconv1.weight"], w[p + ".cnx.pwconv1.bias"]))
            h = F.linear(h, w[p + ".cnx.pwconv2.weight"], w[p + ".cnx.pwconv2.bias"])
            x = res + (h * w[p + ".cnx.gamma"]).transpose(1, 2)
        x = x[:, :, :4 * T]
        x = F.conv1d(F.pad(x, (6, 0)), w["decoder.initial.weight"], w["decoder.initial.bias"])
        for B in range(4):
            p = f"decoder.block.{B}"
            x = self.snake_act(x, p + ".block.0")
            n = x.shape[2]
            x = F.conv_transpose1d(x, w[p + ".block.1.conv.weight"], w[p + ".block.1.conv.bias"], stride=RATES[B])[:, :, :RATES[B] * n]
            for r, d in zip((2, 3, 4), (1, 3, 9)):
                u = f"{p}.block.{r}"
                h = self.snake_act(x, u + ".act1")
                h = F.conv1d(F.pad(h, (6 * d, 0)), w[u + ".conv1.conv.weight"], w[u + ".conv1.conv.bias"], dilation=d)
                h = self.snake_act(h, u + ".act2")
                h = F.conv1d(h, w[u + ".conv2.conv.weight"], w[u + ".conv2.conv.bias"])
                x = x + h
        x = self.snake_act(x, "decoder.final_act")
        x = F.conv1d(F.pad(x, (6, 0)), w["decoder.final_conv.weight"], w["decoder.final_conv.bias"])
        return x[0, 0].clamp(-1, 1)


def main():
    path = sys.argv[1]
    args = sys.argv[2:]
    Ts, threads, reps = [12, 50, 150], [8, 2], 3
    check = None
    i = 0
    while i < len(args):
        if args[i] == "--T":
            Ts = [int(v) for v in args[i + 1].split(",")]; i += 1
        elif args[i] == "--threads":
            threads = [int(v) for v in args[i + 1].split(",")]; i += 1
        elif args[i] == "--reps":
            reps = int(args[i + 1]); i += 1
        elif args[i] == "--check":
            check = args[i + 1:i + 4]; i += 3
        i += 1
    dec = TorchDecoder(path)
    if check:
        T = int(check[2])
        codes = torch.from_numpy(np.fromfile(check[1], np.int32).reshape(T, 16).T.astype(np.int64))
        dec.forward(codes).numpy().astype(np.float32).tofile(check[0])
        return
    torch.zeros(256, 256) @ torch.zeros(256, 256)
    print(f"torch {torch.__version__}; libraries: {' '.join(blas_in_use())}", file=sys.stderr)
    print(f"| T | threads | torch s/call (best of {reps}) | RTF |")
    print("|---|---|---|---|")
    rng = np.random.default_rng(0)
    for n in threads:
        torch.set_num_threads(n)
        for T in Ts:
            codes = torch.from_numpy(rng.integers(0, 2048, (16, T)))
            dec.forward(codes)
            best = 1e30
            for _ in range(reps):
                t0 = time.perf_counter()
                dec.forward(codes)
                best = min(best, time.perf_counter() - t0)
            print(f"| {T} | {n} | {best:.3f} | {T * 0.08 / best:.2f} |", flush=True)


if __name__ == "__main__":
    main()
