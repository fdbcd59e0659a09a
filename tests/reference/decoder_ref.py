"""Float64 numpy reference of the speech-token decoder, written from the model description alone.

Activations are frame-major arrays [frames, channels]. Weights come from the GGUF through gguf-py
in numpy order (the reverse of ggml's): a ggml convolution weight [K, Cin, Cout] is read as
W[cout, cin, k], a transposed one [K, Cout, Cin] as W[cin, cout, k], a linear weight [in, out] as
W[out, in]. F16 weights are widened exactly, so the reference sees the same weights as the engine.
"""
import math

import numpy as np

PREFIX = "qwen3-tts-decoder-12hz."
DEFAULTS = dict(latent_dim=1024, codebook_dim=512, num_attention_heads=16, head_dim=64, num_hidden_layers=8,
                rope_theta=10000.0, rms_norm_eps=1e-5)
UPSAMPLE_RATES = (8, 5, 4, 3)
SNAKE_EPS = 1e-9


def load(path):
    """Returns (hparams dict, weights dict name -> float64 array)."""
    import gguf
    r = gguf.GGUFReader(path)
    hp = dict(DEFAULTS)
    for f in r.fields.values():
        if f.name.startswith(PREFIX):
            key = f.name[len(PREFIX):]
            if key in hp:
                hp[key] = type(DEFAULTS[key])(f.parts[f.data[0]][0])
    w = {t.name: np.array(t.data, dtype=np.float64).reshape([int(n) for n in reversed(t.shape)]) for t in r.tensors}
    return hp, w


def rms_norm(x, g, eps):
    return x / np.sqrt(np.mean(x * x, axis=1, keepdims=True) + eps) * g


def conv_causal(x, W, b, d=1):
    """x [T, Cin], W [Cout, Cin, K]: output t sees inputs t - (K-1)d .. t."""
    T = x.shape[0]
    K = W.shape[2]
    xp = np.concatenate([np.zeros(((K - 1) * d, x.shape[1])), x], axis=0)
    y = np.zeros((T, W.shape[0]))
    for k in range(K):
        y += xp[k * d:k * d + T] @ W[:, :, k].T
    return y + b


def convtr(x, W, b, s, keep):
    """x [Tin, Cin], W [Cin, Cout, K]: output frame t*s + k gets input frame t through tap k."""
    Tin = x.shape[0]
    K = W.shape[2]
    full = (Tin - 1) * s + K
    y = np.zeros((max(full, keep), W.shape[1]))
    for k in range(K):
        y[k:k + (Tin - 1) * s + 1:s] += x @ W[:, :, k]
    return y[:keep] + b


def snake(x, w, prefix):
    a, bt = w.get(prefix + ".alpha"), w.get(prefix + ".beta")
    if a is None or bt is None:
        return x
    # The constants are single-precision in the engine (exp of a float, 1 / (exp + 1e-9) of a float):
    # rounding them the same way keeps the comparison about the arithmetic, not about them.
    a_eff = np.exp(a.astype(np.float32)).astype(np.float64)
    inv_b = (np.float32(1.0) / (np.exp(bt.astype(np.float32)) + np.float32(SNAKE_EPS))).astype(np.float64)
    return x + inv_b * np.sin(a_eff * x) ** 2


def rope_neox(x, pos, base):
    """x [T, heads, hd]: the two halves of each head rotate together."""
    hd = x.shape[2]
    half = hd // 2
    inv = base ** (-2.0 * np.arange(half) / hd)
    ang = pos[:, None] * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    x0, x1 = x[..., :half], x[..., half:]
    return np.concatenate([x0 * c - x1 * s, x0 * s + x1 * c], axis=-1)


_erf = np.vectorize(math.erf)


def stages(hp, w, codes):
    """codes: int array [16, T] (codebook-major). Returns the five stage outputs (frame-major)."""
    T = codes.shape[1]
    # 1. quantizer
    first = w["quantizer.rvq_first.cb.0.embedding"][codes[0]]
    rest = sum(w[f"quantizer.rvq_rest.cb.{q}.embedding"][codes[q + 1]] for q in range(15))
    h1 = first @ w["quantizer.rvq_first.output_proj.weight"][:, :, 0].T + \
        rest @ w["quantizer.rvq_rest.output_proj.weight"][:, :, 0].T
    # 2. pre-convolution: two zero frames before, one after, first T frames
    Wp = w["pre_conv.weight"]
    K = Wp.shape[2]
    xp = np.concatenate([np.zeros((2, h1.shape[1])), h1, np.zeros((1, h1.shape[1]))], axis=0)
    h2 = sum(xp[k:k + T] @ Wp[:, :, k].T for k in range(K)) + w["pre_conv.bias"]
    # 3. transformer
    nh, hd, eps = hp["num_attention_heads"], hp["head_dim"], hp["rms_norm_eps"]
    x = h2 @ w["pre_transformer.input_proj.weight"].T + w["pre_transformer.input_proj.bias"]
    pos = np.arange(T, dtype=np.float64)
    mask = np.triu(np.full((T, T), -np.inf), 1)
    for L in range(hp["num_hidden_layers"]):
        p = f"pre_transformer.{L}"
        xn = rms_norm(x, w[p + ".input_norm.weight"], eps)
        q = rope_neox((xn @ w[p + ".attn.q.weight"].T).reshape(T, nh, hd), pos, hp["rope_theta"])
        k = rope_neox((xn @ w[p + ".attn.k.weight"].T).reshape(T, nh, hd), pos, hp["rope_theta"])
        v = (xn @ w[p + ".attn.v.weight"].T).reshape(T, nh, hd)
        sc = np.einsum("qhd,khd->hqk", q, k) / math.sqrt(hd) + mask
        sc = np.exp(sc - sc.max(axis=2, keepdims=True))
        pr = sc / sc.sum(axis=2, keepdims=True)
        o = np.einsum("hqk,khd->qhd", pr, v).reshape(T, nh * hd)
        x = x + (o @ w[p + ".attn.o.weight"].T) * w[p + ".attn_layerscale"]
        xn = rms_norm(x, w[p + ".post_attn_norm.weight"], eps)
        g = xn @ w[p + ".mlp.gate.weight"].T
        u = xn @ w[p + ".mlp.up.weight"].T
        x = x + ((g / (1 + np.exp(-g)) * u) @ w[p + ".mlp.down.weight"].T) * w[p + ".mlp_layerscale"]
    x = rms_norm(x, w["pre_transformer.norm.weight"], eps)
    h3 = x @ w["pre_transformer.output_proj.weight"].T + w["pre_transformer.output_proj.bias"]
    # 4. upsampling: stride-2 transposed convolution (all frames kept) and ConvNeXt, twice
    x = h3
    for s in range(2):
        p = f"upsample.{s}"
        Wt = w[p + ".convtr.weight"]
        x = convtr(x, Wt, w[p + ".convtr.bias"], 2, (x.shape[0] - 1) * 2 + Wt.shape[2])
        res = x
        Wd = w[p + ".cnx.dwconv.weight"][:, 0, :]  # [C, 7]
        xp = np.concatenate([np.zeros((6, x.shape[1])), x], axis=0)
        F = x.shape[0]
        h = sum(xp[k:k + F] * Wd[:, k] for k in range(7)) + w[p + ".cnx.dwconv.bias"]
        mu = h.mean(axis=1, keepdims=True)
        var = ((h - mu) ** 2).mean(axis=1, keepdims=True)
        h = (h - mu) / np.sqrt(var + 1e-6) * w[p + ".cnx.norm.weight"] + w[p + ".cnx.norm.bias"]
        h = h @ w[p + ".cnx.pwconv1.weight"].T + w[p + ".cnx.pwconv1.bias"]
        h = 0.5 * h * (1.0 + _erf(h / math.sqrt(2.0)))
        h = h @ w[p + ".cnx.pwconv2.weight"].T + w[p + ".cnx.pwconv2.bias"]
        x = res + h * w[p + ".cnx.gamma"]
    h4 = x[:4 * T]
    # 5. vocoder
    x = conv_causal(h4, w["decoder.initial.weight"], w["decoder.initial.bias"])
    for B in range(4):
        p = f"decoder.block.{B}"
        x = snake(x, w, p + ".block.0")
        s = UPSAMPLE_RATES[B]
        x = convtr(x, w[p + ".block.1.conv.weight"], w[p + ".block.1.conv.bias"], s, s * x.shape[0])
        for r, d in zip((2, 3, 4), (1, 3, 9)):
            u = f"{p}.block.{r}"
            h = snake(x, w, u + ".act1")
            h = conv_causal(h, w[u + ".conv1.conv.weight"], w[u + ".conv1.conv.bias"], d)
            h = snake(h, w, u + ".act2")
            h = conv_causal(h, w[u + ".conv2.conv.weight"], w[u + ".conv2.conv.bias"])
            x = x + h
    x = snake(x, w, "decoder.final_act")
    x = conv_causal(x, w["decoder.final_conv.weight"], w["decoder.final_conv.bias"])
    wav = x[:, 0]
    wav = np.where(wav > 1, 1.0, np.where(wav < -1, -1.0, wav))
    return h1, h2, h3, h4, wav


def forward(path, codes):
    hp, w = load(path)
    if codes.shape[1] == 0:
        return np.zeros(0)
    return stages(hp, w, codes)[4]


def pcm16(x):
    """The WAV sample conversion: clamp, x 32767 in single precision, round half away from zero."""
    x = np.asarray(x, dtype=np.float32)
    x = np.where(x > 1, np.float32(1), np.where(x < -1, np.float32(-1), x))
    y = (x * np.float32(32767)).astype(np.float64)
    r = np.where(np.isnan(y), 0.0, np.sign(y) * np.floor(np.abs(y) + 0.5))
    return r.astype(np.int16)
