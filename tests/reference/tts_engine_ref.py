"""Independent numpy reference of one synthesis request up to its codes: the text projection, the
prefill rows, a qwen3 talker, end-of-speech control, greedy codebook-0 choice, the code predictor
(cp_ref) and the next talker input of every frame.

Functions:
  Engine(model_dir, talker_gguf)    manifest, tables, talker weights and the code predictor
  Engine.text_projection(x)         float32 rows, sums in ascending index order (as the engine)
  Engine.special_rows()             (tts_special_proj [3, H], role_prefix_proj [3, H], codec_prefix [7, H])
  Engine.prefill_rows(tokens)       float32 [len(tokens) + 3, H]
  Engine.synthesize(tokens, max_frames, boost=True, natural=False)
                                    -> dict(codes [n, 16], events [(text, step)], talker_margins,
                                            cp_margins, status)
The talker runs in float64 with the rounding points of llama.cpp's CPU attention kept: queries,
keys and values are rounded to half precision (the key/value cache is F16 and the query follows
the key's type), and so are the attention weights before they meet the values.
"""
import os

import numpy as np

import cp_ref

TALKER_VOCAB = 3072
CODE_ROWS = 2048
ROLE_IDS = (151644, 77091, 198)
KEYS = [("text_vocab_size", 151936), ("text_hidden_size", 2048), ("hidden_size", 1024),
        ("tts_bos_token_id", 151672), ("tts_eos_token_id", 151673), ("tts_pad_token_id", 151671),
        ("codec_bos_id", 2149), ("codec_eos_id", 2150), ("codec_pad_id", 2148), ("codec_think_id", 2154),
        ("codec_think_bos_id", 2156), ("codec_think_eos_id", 2157), ("codec_language_french", 2061)]


def read_manifest(path):
    m = dict(KEYS)
    with open(path, "rb") as f:
        for line in f.read().split(b"\n"):
            for key, _ in KEYS:
                k = key.encode() + b":"
                if line.startswith(k):
                    rest = line[len(k):].lstrip(b" \t")
                    digits = b""
                    for i, ch in enumerate(rest):
                        if chr(ch).isdigit() or (i == 0 and ch in b"+-"):
                            digits += bytes([ch])
                        else:
                            break
                    try:
                        m[key] = int(digits)
                    except ValueError:
                        m[key] = 0
                    break
    return m


def _f16(x):
    return x.astype(np.float16).astype(np.float64)


class Talker:
    """qwen3 as llama.cpp builds it, greedy on the last row."""

    def __init__(self, path):
        from gguf import GGUFReader
        r = GGUFReader(path)
        arch = bytes(r.fields["general.architecture"].parts[-1]).decode()
        if arch != "qwen3":
            raise ValueError("reference talker is qwen3, got " + arch)

        def scalar(key):
            f = r.fields[f"{arch}.{key}"]
            return f.parts[f.data[0]][0]

        self.n_layer = int(scalar("block_count"))
        self.n_head = int(scalar("attention.head_count"))
        self.n_kv = int(scalar("attention.head_count_kv"))
        self.head = int(scalar("attention.key_length"))
        self.eps = float(scalar("attention.layer_norm_rms_epsilon"))
        self.theta = float(scalar("rope.freq_base"))
        self.w = {}
        for t in r.tensors:
            a = np.asarray(t.data)
            self.w[t.name] = a.astype(np.float64).reshape([int(s) for s in reversed(t.shape)])

    def _rms(self, x, w):
        return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + self.eps) * w

    def _rope(self, x, n):
        # x [heads, n, head]; NEOX pairing over the whole head, positions 0..n-1
        half = self.head // 2
        i = np.arange(half, dtype=np.float64)
        ang = np.arange(n, dtype=np.float64)[:, None] * self.theta ** (-2.0 * i / self.head)
        c, s = np.cos(ang), np.sin(ang)
        x0, x1 = x[..., :half], x[..., half:]
        return np.concatenate([x0 * c - x1 * s, x0 * s + x1 * c], axis=-1)

    def forward(self, rows):
        """rows [n, H] at positions 0..n-1 -> (logits of the last row, its normalised hidden state)."""
        x = rows.astype(np.float64)
        n = x.shape[0]
        g = lambda l, s: self.w["blk.%d.%s" % (l, s)]
        mask = np.tril(np.ones((n, n), dtype=bool))
        for l in range(self.n_layer):
            h = self._rms(x, g(l, "attn_norm.weight"))
            q = (h @ g(l, "attn_q.weight").T).reshape(n, self.n_head, self.head)
            k = (h @ g(l, "attn_k.weight").T).reshape(n, self.n_kv, self.head)
            v = (h @ g(l, "attn_v.weight").T).reshape(n, self.n_kv, self.head)
            q = self._rope(self._rms(q, g(l, "attn_q_norm.weight")).transpose(1, 0, 2), n)
            k = self._rope(self._rms(k, g(l, "attn_k_norm.weight")).transpose(1, 0, 2), n)
            v = v.transpose(1, 0, 2)
            rep = self.n_head // self.n_kv
            kh, vh = np.repeat(_f16(k), rep, axis=0), np.repeat(_f16(v), rep, axis=0)
            s = np.einsum("hqd,hkd->hqk", _f16(q), kh) / np.sqrt(self.head)
            s = np.where(mask[None], s, -np.inf)
            s = np.exp(s - s.max(axis=-1, keepdims=True))
            s /= s.sum(axis=-1, keepdims=True)
            o = np.einsum("hqk,hkd->qhd", _f16(s), vh).reshape(n, self.n_head * self.head)
            x = x + o @ g(l, "attn_output.weight").T
            f = self._rms(x, g(l, "ffn_norm.weight"))
            gate, up = f @ g(l, "ffn_gate.weight").T, f @ g(l, "ffn_up.weight").T
            x = x + ((gate / (1.0 + np.exp(-gate))) * up) @ g(l, "ffn_down.weight").T
        hidden = self._rms(x[-1], self.w["output_norm.weight"])
        return hidden @ self.w["output.weight"].T, hidden


class Engine:
    def __init__(self, model_dir, talker_gguf):
        self.m = read_manifest(os.path.join(model_dir, "manifest_text.txt"))
        th, h = self.m["text_hidden_size"], self.m["hidden_size"]

        def table(name, shape):
            return np.fromfile(os.path.join(model_dir, name), dtype="<f4").reshape(shape)

        self.text_embed = table("text_embed.bin", (self.m["text_vocab_size"], th))
        self.fc1_w, self.fc1_b = table("tp_fc1_w.bin", (th, th)), table("tp_fc1_b.bin", (th,))
        self.fc2_w, self.fc2_b = table("tp_fc2_w.bin", (h, th)), table("tp_fc2_b.bin", (h,))
        self.tok_embd = table("talker_tok_embd.bin", (TALKER_VOCAB, h))
        self.xvector = table("norvel_xvector.bin", (h,))
        self.talker = Talker(talker_gguf)
        self.cp = cp_ref.load_model(model_dir)

    def text_projection(self, x):
        """Single precision, one product and one sum at a time, inputs in ascending order."""
        x = np.asarray(x, dtype=np.float32)
        out = np.zeros((x.shape[0], self.fc2_w.shape[0]), dtype=np.float32)
        for r in range(x.shape[0]):
            t = self.fc1_b.copy()
            for i in range(x.shape[1]):
                t = t + self.fc1_w[:, i] * x[r, i]
            # exp in float32 from numpy; the C library's expf may differ by one unit in the last place
            t = t / (np.float32(1) + np.exp(-t))
            u = self.fc2_b.copy()
            for i in range(x.shape[1]):
                u = u + self.fc2_w[:, i] * t[i]
            out[r] = u
        return out

    def special_rows(self, voice=None):
        m = self.m
        P = self.text_projection(self.text_embed[[m["tts_bos_token_id"], m["tts_eos_token_id"], m["tts_pad_token_id"]]])
        R = self.text_projection(self.text_embed[list(ROLE_IDS)])
        E = self.tok_embd
        C = np.stack([E[m["codec_think_id"]], E[m["codec_think_bos_id"]], E[m["codec_language_french"]],
                      E[m["codec_think_eos_id"]], self.xvector if voice is None else voice, E[m["codec_pad_id"]],
                      E[m["codec_bos_id"]]]).astype(np.float32)
        return P, R, C

    def prefill_rows(self, tokens, voice=None):
        m = self.m
        P, R, C = self.special_rows(voice)
        E, pad = self.tok_embd, self.tok_embd[m["codec_pad_id"]]
        n_text = len(tokens) - 8
        proj = self.text_projection(self.text_embed[list(tokens[3:3 + n_text])]) if n_text else np.zeros((0, E.shape[1]), np.float32)
        rows = [R[0], R[1], R[2]]
        rows += [P[2] + C[i] for i in range(5)]
        rows.append(P[0] + C[5])
        rows += [proj[i] + pad for i in range(n_text)]
        rows.append(P[1] + pad)
        rows.append(P[2] + E[m["codec_bos_id"]])
        return np.stack(rows).astype(np.float32)

    def synthesize(self, tokens, max_frames, boost=True, natural=False):
        m = self.m
        eos = m["codec_eos_id"]
        n_text = len(tokens) - 8
        nat_thr = (8 * n_text) // 3
        hard_thr = 3 * nat_thr
        seen = np.zeros(TALKER_VOCAB, dtype=bool)
        state = {"armed": 0, "streak": 0}
        events, talker_margins, cp_margins = [], [], []

        def adjust(logits, step):
            lg = logits.astype(np.float32)
            lg[CODE_ROWS:] = np.where(np.arange(CODE_ROWS, TALKER_VOCAB) == eos, lg[CODE_ROWS:], np.float32(-1e30))
            lg = np.where(seen, np.where(lg > 0, lg / np.float32(1.05), lg * np.float32(1.05)), lg).astype(np.float32)
            if not boost:
                return lg, False
            above = int(np.sum(lg > lg[eos]))
            if state["armed"] >= 1:
                state["armed"] += 1
                lg[eos] = np.float32(np.float64(state["armed"]) * 4.0 + np.float64(lg[eos]))
            elif step >= nat_thr:
                if natural and above <= 299:
                    before = state["streak"]
                    state["streak"] += 1
                    if before >= 2:
                        state["armed"] = 1
                        events.append(("NATURAL", step, above))
                        lg[eos] = np.float32(4.0 + np.float64(lg[eos]))
                else:
                    state["streak"] = 0
                if state["armed"] == 0 and step >= hard_thr:
                    state["armed"] = 1
                    events.append(("HARD-FALLBACK", step, above))
                    lg[eos] = np.float32(4.0 + np.float64(lg[eos]))
            return lg, int(np.argmax(lg)) == eos

        def greedy(lg):
            order = np.argsort(-lg.astype(np.float64), kind="stable")
            talker_margins.append(float(lg[order[0]]) - float(lg[order[1]]))
            return int(order[0])

        seq = [r for r in self.prefill_rows(tokens)]
        logits, hidden = self.talker.forward(np.stack(seq))
        lg, _ = adjust(logits, 0)
        cb0 = greedy(lg)
        pad_row = self.special_rows()[0][2]
        codes, prev, run = [], -1, 0
        for s in range(max(max_frames, 0)):
            if cb0 == eos:
                break
            if cb0 == prev:
                if run >= 8:
                    events.append(("degeneration", s, 0))
                    break
                run += 1
            else:
                prev, run = cb0, 1
            seen[cb0] = True
            emb0 = self.tok_embd[cb0]
            c15, margins = self.cp.predict(hidden[None, :], emb0[None, :].astype(np.float64))
            cp_margins.append(float(margins.min()))
            codes.append([cb0] + [int(c) for c in c15[0]])
            nxt = emb0.astype(np.float32).copy()
            for j in range(15):
                nxt = nxt + self.cp.embs[j][c15[0, j]]
            nxt = nxt + pad_row
            seq.append(nxt)
            logits, hidden = self.talker.forward(np.stack(seq))
            lg, forced = adjust(logits, s + 1)
            cb0 = eos if forced else greedy(lg)
        return {"codes": np.array(codes, dtype=np.int64).reshape(-1, 16), "events": events,
                "talker_margins": talker_margins, "cp_margins": cp_margins}
