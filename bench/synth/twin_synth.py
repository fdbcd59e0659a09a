"""PyTorch CPU twin of one synthesis request at real sizes: the talker (28 qwen3 layers, key/value
cache), the code predictor's 15-step loop (bench/cp/cp_torch.py) and the decoder
(bench/decoder/torch_decoder.py), on the weights of the benchmark's model directory, float32.

usage: twin_synth.py <model_root> <threads> <prompt_rows>:<frames> ...
       twin_synth.py --parity-dump <model_root> <out_dir>
One line per request on standard output ("twin ..."). The talker prefills <prompt_rows> rows (the
engine's prompt length for the same text), then runs <frames> frames: one talker step, codebook 0
by top-k sampling, the code predictor's 15 codes, the next input row as the sum of the 16 code
embeddings and the text pad row, exactly as many frames as the engine; the decoder then turns the
codes into audio in one pass. The text rows of the prompt go through the same two-layer
projection as the engine's. Weights are widened to float32 once at start (PyTorch's CPU kernels
have no fast half-precision product); single-row products go to torch.mv (cp_torch.linear). Run
with OPENBLAS_NUM_THREADS set to <threads> and, on a shared machine, OMP_WAIT_POLICY=passive
(bench/synth/run.sh does both).
"""
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "cp"))
sys.path.insert(0, os.path.join(here, "..", "decoder"))
import cp_torch  # noqa: E402
from cp_torch import linear  # noqa: E402
import torch_decoder  # noqa: E402

D, N_VOCAB, N_CODE, EOS = 1024, 3072, 2048, 2150
CTX = 1024


def gguf_tensors(path):
    from gguf import GGUFReader
    r = GGUFReader(path)
    keys = {f.name: f for f in r.fields.values()}
    base = float(keys["qwen3.rope.freq_base"].parts[-1][0]) if "qwen3.rope.freq_base" in keys else 1e6
    w = {t.name: torch.from_numpy(np.asarray(t.data).astype(np.float32).reshape([int(s) for s in reversed(t.shape)]).copy())
         for t in r.tensors}
    return w, base


def rms(x, g, eps=1e-6):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * g


class Talker:
    def __init__(self, path):
        w, base = gguf_tensors(path)
        self.n_layer = 1 + max(int(k.split(".")[1]) for k in w if k.startswith("blk."))
        self.hd = w["blk.0.attn_q_norm.weight"].shape[0]
        self.nh = w["blk.0.attn_q.weight"].shape[0] // self.hd
        self.nkv = w["blk.0.attn_k.weight"].shape[0] // self.hd
        self.L = [[w[f"blk.{l}.{s}"] for s in (
            "attn_norm.weight", "attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_q_norm.weight",
            "attn_k_norm.weight", "attn_output.weight", "ffn_norm.weight", "ffn_gate.weight", "ffn_up.weight",
            "ffn_down.weight")] for l in range(self.n_layer)]
        self.out_norm, self.out = w["output_norm.weight"], w["output.weight"]
        inv = base ** (-torch.arange(0, self.hd // 2, dtype=torch.float32) * 2 / self.hd)
        ang = torch.arange(CTX, dtype=torch.float32)[:, None] * inv[None, :]
        self.cos, self.sin = ang.cos(), ang.sin()
        self.kc = [torch.zeros(CTX, self.nkv, self.hd) for _ in range(self.n_layer)]
        self.vc = [torch.zeros(CTX, self.nkv, self.hd) for _ in range(self.n_layer)]

    def rope(self, x, p0):  # x [n, heads, hd], halves rotated (NEOX order)
        n, h = x.shape[0], self.hd // 2
        c, s = self.cos[p0:p0 + n, None, :], self.sin[p0:p0 + n, None, :]
        x0, x1 = x[..., :h], x[..., h:]
        return torch.cat([x0 * c - x1 * s, x0 * s + x1 * c], -1)

    def step(self, x, p0):
        """x [n, D] rows at positions p0..; returns (hidden of the last row after the final norm, logits)."""
        n, g = x.shape[0], self.nh // self.nkv
        for l, (an, wq, wk, wv, qn, kn, wo, fn, wg, wu, wd) in enumerate(self.L):
            h = rms(x, an)
            q = self.rope(rms(linear(h, wq).view(n, self.nh, self.hd), qn), p0)
            k = self.rope(rms(linear(h, wk).view(n, self.nkv, self.hd), kn), p0)
            self.kc[l][p0:p0 + n] = k
            self.vc[l][p0:p0 + n] = linear(h, wv).view(n, self.nkv, self.hd)
            K = self.kc[l][:p0 + n].transpose(0, 1).repeat_interleave(g, 0)
            V = self.vc[l][:p0 + n].transpose(0, 1).repeat_interleave(g, 0)
            s = torch.matmul(q.transpose(0, 1), K.transpose(1, 2)) / (self.hd ** 0.5)
            if n > 1:
                mask = torch.arange(p0 + n)[None, :] > (p0 + torch.arange(n))[:, None]
                s = s.masked_fill(mask, float("-inf"))
            o = torch.matmul(torch.softmax(s, -1), V).transpose(0, 1).reshape(n, self.nh * self.hd)
            x = x + linear(o, wo)
            f = rms(x, fn)
            x = x + linear(F.silu(linear(f, wg)) * linear(f, wu), wd)
        hid = rms(x[-1], self.out_norm)
        return hid, linear(hid, self.out)


def sample_cb0(logits, gen, top_k=50, temperature=0.9):
    logits = logits.clone()
    logits[N_CODE:] = float("-inf")
    v, i = torch.topk(logits / temperature, top_k)
    return int(i[torch.multinomial(torch.softmax(v, -1), 1, generator=gen)])


class TextProjection:
    """The text side of the prompt: rows of the text table through the two-layer projection."""

    def __init__(self, model):
        rd = lambda n, shape: torch.from_numpy(np.fromfile(os.path.join(model, n), dtype="<f4").reshape(shape))  # noqa: E731
        self.table = np.memmap(os.path.join(model, "text_embed.bin"), dtype="<f4", mode="r").reshape(-1, 2048)
        self.w1, self.b1 = rd("tp_fc1_w.bin", (2048, 2048)), rd("tp_fc1_b.bin", (2048,))
        self.w2, self.b2 = rd("tp_fc2_w.bin", (D, 2048)), rd("tp_fc2_b.bin", (D,))

    def __call__(self, ids):
        x = torch.from_numpy(np.ascontiguousarray(self.table[ids]))
        return F.linear(F.silu(F.linear(x, self.w1, self.b1)), self.w2, self.b2)


@torch.inference_mode()
def request(talker, cp, dec, tok_embd, pad_row, rows, frames, gen, text=None):
    t0 = time.perf_counter()
    if text is not None:
        # The text rows of the prompt (the engine builds these before its prefill clock starts).
        text_proj, n_text = text
        rows = rows.clone()
        rows[3:3 + n_text] += text_proj(np.arange(1000, 1000 + n_text))
    prompt = time.perf_counter() - t0
    t0 = time.perf_counter()
    hid, logits = talker.step(rows, 0)
    prefill = time.perf_counter() - t0
    pos, codes, t_talk, t_cp = rows.shape[0], [], 0.0, 0.0
    for _ in range(frames):
        cb0 = sample_cb0(logits, gen)
        emb0 = tok_embd[cb0]
        t = time.perf_counter()
        kc = [torch.zeros(16, cp_torch.KV, cp_torch.HD) for _ in range(cp_torch.L)]
        vc = [torch.zeros(16, cp_torch.KV, cp_torch.HD) for _ in range(cp_torch.L)]
        c15 = cp.frame(hid, emb0, kc, vc)
        t_cp += time.perf_counter() - t
        t = time.perf_counter()
        nxt = emb0 + pad_row
        for j, c in enumerate(c15):
            nxt = nxt + cp.embs[j][c]
        hid, logits = talker.step(nxt[None, :], pos)
        pos += 1
        t_talk += time.perf_counter() - t
        codes.append([cb0] + c15)
    t = time.perf_counter()
    audio = dec.forward(torch.tensor(codes, dtype=torch.long).T.contiguous())
    t_dec = time.perf_counter() - t
    assert audio.shape[0] == frames * 1920
    return prompt, prefill, t_talk, t_cp, t_dec


@torch.inference_mode()
def parity_dump(root, out, rows=21, steps=4):
    """The twin talker's hidden states and logits on random rows, in the fixture layout of the
    talker parity tool, so that llama.cpp's talker can be compared with this one."""
    os.makedirs(out, exist_ok=True)
    talker = Talker(os.path.join(root, "talker.gguf"))
    g = torch.Generator().manual_seed(7)
    pre, inp = torch.randn(rows, D, generator=g), torch.randn(steps, D, generator=g)
    hid_pf, _ = talker.step(pre, 0)
    hid, logits = zip(*(talker.step(inp[i:i + 1], rows + i) for i in range(steps)))
    for name, t in (("talker_prefill_embeds.bin", pre), ("talker_step_inputs.bin", inp),
                    ("talker_step_logits.bin", torch.stack(logits)), ("talker_step_hidden.bin", torch.stack(hid)),
                    ("talker_last_hidden_pf.bin", hid_pf)):
        t.numpy().astype("<f4").tofile(os.path.join(out, name))
    with open(os.path.join(out, "manifest.txt"), "w") as f:
        f.write("T_prefill: %d\nN_steps: %d\nn_embd: %d\nvocab: %d\n" % (rows, steps, D, N_VOCAB))


def main():
    if sys.argv[1] == "--parity-dump":
        parity_dump(sys.argv[2], sys.argv[3])
        return
    root, threads = sys.argv[1], int(sys.argv[2])
    jobs = [tuple(int(v) for v in a.split(":")) for a in sys.argv[3:]]
    torch.set_num_threads(threads)
    model = os.path.join(root, "model")
    t0 = time.perf_counter()
    talker = Talker(os.path.join(root, "talker.gguf"))
    cp = cp_torch.Net(*cp_torch.load(model))
    dec = torch_decoder.TorchDecoder(os.path.join(model, "qwen3tts_decoder.gguf"))
    tok_embd = torch.from_numpy(np.fromfile(os.path.join(model, "talker_tok_embd.bin"), dtype="<f4").reshape(N_VOCAB, D))
    text_proj = TextProjection(model)
    load_s = time.perf_counter() - t0
    g = torch.Generator().manual_seed(1234)
    pad_row = torch.randn(D, generator=g)
    request(talker, cp, dec, tok_embd, pad_row, torch.randn(8, D, generator=g), 4, g)  # warm-up
    for L, frames in jobs:
        rows = torch.randn(L, D, generator=g)
        # L = text tokens + 11 rows (3 role rows, 8 template rows around the text).
        prompt, prefill, talk, cpt, dect = request(talker, cp, dec, tok_embd, pad_row, rows, frames, g,
                                                   (text_proj, L - 11))
        total = prompt + prefill + talk + cpt + dect
        audio = frames * 0.08
        print("twin threads=%d prompt_rows=%d frames=%d prompt_s=%.4f prefill_s=%.4f talker_ms_frame=%.2f cp_ms_frame=%.2f "
              "decoder_s=%.3f total_s=%.3f compute_audio=%.3f load_s=%.2f"
              % (threads, L, frames, prompt, prefill, 1e3 * talk / frames, 1e3 * cpt / frames, dect, total, total / audio,
                 load_s), flush=True)


if __name__ == "__main__":
    main()
