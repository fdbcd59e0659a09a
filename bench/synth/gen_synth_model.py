"""A full-size synthesis model with deterministic weights, for the whole-synthesis benchmark only.

synth-full-v<N>/ (made once into the fixture cache, about 2.3 GB of its own plus links):
  talker.gguf         qwen3 talker at the target shape: 28 layers, width 1024, feed-forward 3072,
                      16 query heads and 8 key/value heads of 128, 3072 outputs; matrices F16,
                      norms F32. The end-of-speech row of the output matrix is zero, so its logit
                      sits in the middle of the ranking and the request runs to its frame limit.
  vocab.gguf          -> the llama.cpp tree's ggml-vocab-qwen2.gguf (the real text tokenizer)
  model/              what tts_engine_load reads:
    manifest_text.txt text_vocab_size 151936, text_hidden_size 2048, hidden_size 1024
    text_embed.bin    the whole 151936 x 2048 text table (1.24 GB float32)
    tp_fc1_w.bin, tp_fc1_b.bin, tp_fc2_w.bin, tp_fc2_b.bin, talker_tok_embd.bin, norvel_xvector.bin
    cp_f16.gguf, cp_heads.bin, cp_codec_embs.bin  -> the code predictor's benchmark model (feed-forward 3072)
    qwen3tts_decoder.gguf                         -> the full-size decoder (float32)
    speaker_encoder.gguf, mel_basis_qwen3tts.bin  -> the full-width speaker encoder

Run as a program: builds the entry when missing and prints its path. Needs YDRELA_LLAMA_SRC and
gguf-py, numpy and the fixture generators on PYTHONPATH (bench/synth/run.sh sets them).
"""
import os
import sys

import numpy as np

import gen_cp
import gen_decoder
import gen_speaker
from fxcache import fixture_dir

VERSION = 1
TEXT_VOCAB, TEXT_HIDDEN, HIDDEN = 151936, 2048, 1024
TALKER_VOCAB, CODEC_EOS = 3072, 2150
N_LAYER, N_HEAD, N_HEAD_KV, HEAD_DIM, N_FF = 28, 16, 8, 128, 3072
ROPE_BASE = 1e6


def _randn(rng, shape, scale, dtype=np.float32):
    return (rng.standard_normal(shape, dtype=np.float32) * np.float32(scale)).astype(dtype)


def _f32(path, a):
    np.asarray(a, dtype="<f4").tofile(path)


def talker_tensors(rng):
    """qwen3 weight names -> numpy arrays ([out][in]); residual branches scaled down so that 28
    layers keep the activations of order one."""
    q, kv, h = N_HEAD * HEAD_DIM, N_HEAD_KV * HEAD_DIM, HIDDEN
    out = _randn(rng, (TALKER_VOCAB, h), 3.0 / np.sqrt(h), np.float16)
    out[CODEC_EOS] = 0
    t = {"token_embd.weight": _randn(rng, (TALKER_VOCAB, h), 0.5, np.float16),  # unused: input is rows
         "output_norm.weight": 1.0 + _randn(rng, h, 0.1),
         "output.weight": out}
    for i in range(N_LAYER):
        p = f"blk.{i}."
        t[p + "attn_norm.weight"] = 1.0 + _randn(rng, h, 0.1)
        t[p + "attn_q.weight"] = _randn(rng, (q, h), 1.0 / np.sqrt(h), np.float16)
        t[p + "attn_k.weight"] = _randn(rng, (kv, h), 1.0 / np.sqrt(h), np.float16)
        t[p + "attn_v.weight"] = _randn(rng, (kv, h), 1.0 / np.sqrt(h), np.float16)
        t[p + "attn_q_norm.weight"] = 1.0 + _randn(rng, HEAD_DIM, 0.1)
        t[p + "attn_k_norm.weight"] = 1.0 + _randn(rng, HEAD_DIM, 0.1)
        t[p + "attn_output.weight"] = _randn(rng, (h, q), 0.3 / np.sqrt(q), np.float16)
        t[p + "ffn_norm.weight"] = 1.0 + _randn(rng, h, 0.1)
        t[p + "ffn_gate.weight"] = _randn(rng, (N_FF, h), 1.0 / np.sqrt(h), np.float16)
        t[p + "ffn_up.weight"] = _randn(rng, (N_FF, h), 1.0 / np.sqrt(h), np.float16)
        t[p + "ffn_down.weight"] = _randn(rng, (h, N_FF), 0.3 / np.sqrt(N_FF), np.float16)
    return t


def write_talker(path, seed=2801):
    import gguf
    arch = "qwen3"
    w = gguf.GGUFWriter(path, arch)
    w.add_string("general.name", "ydrela-bench-talker")
    w.add_uint32(f"{arch}.context_length", 4096)
    w.add_uint32(f"{arch}.embedding_length", HIDDEN)
    w.add_uint32(f"{arch}.block_count", N_LAYER)
    w.add_uint32(f"{arch}.feed_forward_length", N_FF)
    w.add_uint32(f"{arch}.attention.head_count", N_HEAD)
    w.add_uint32(f"{arch}.attention.head_count_kv", N_HEAD_KV)
    w.add_uint32(f"{arch}.attention.key_length", HEAD_DIM)
    w.add_uint32(f"{arch}.attention.value_length", HEAD_DIM)
    w.add_float32(f"{arch}.rope.freq_base", ROPE_BASE)
    w.add_float32(f"{arch}.attention.layer_norm_rms_epsilon", 1e-6)
    w.add_uint32(f"{arch}.vocab_size", TALKER_VOCAB)
    w.add_string("tokenizer.ggml.model", "none")
    for name, arr in talker_tensors(np.random.default_rng(seed)).items():
        w.add_tensor(name, arr)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


def write_tables(d, seed=2802):
    rng = np.random.default_rng(seed)
    with open(os.path.join(d, "manifest_text.txt"), "w") as f:
        f.write("# full-size synthesis model for the whole-synthesis benchmark (deterministic weights)\n")
        f.write(f"text_vocab_size: {TEXT_VOCAB}\ntext_hidden_size: {TEXT_HIDDEN}\nhidden_size: {HIDDEN}\n")
    # The text table in slices of 8192 rows, to keep the generator's memory small.
    with open(os.path.join(d, "text_embed.bin"), "wb") as f:
        for r0 in range(0, TEXT_VOCAB, 8192):
            f.write(_randn(rng, (min(8192, TEXT_VOCAB - r0), TEXT_HIDDEN), 1.0).astype("<f4").tobytes())
    _f32(os.path.join(d, "tp_fc1_w.bin"), _randn(rng, (TEXT_HIDDEN, TEXT_HIDDEN), 1.0 / np.sqrt(TEXT_HIDDEN)))
    _f32(os.path.join(d, "tp_fc1_b.bin"), _randn(rng, TEXT_HIDDEN, 0.1))
    _f32(os.path.join(d, "tp_fc2_w.bin"), _randn(rng, (HIDDEN, TEXT_HIDDEN), 1.0 / np.sqrt(TEXT_HIDDEN)))
    _f32(os.path.join(d, "tp_fc2_b.bin"), _randn(rng, HIDDEN, 0.1))
    _f32(os.path.join(d, "talker_tok_embd.bin"), _randn(rng, (TALKER_VOCAB, HIDDEN), 0.5))
    _f32(os.path.join(d, "norvel_xvector.bin"), _randn(rng, HIDDEN, 0.5))


def _build(out):
    src = os.environ.get("YDRELA_LLAMA_SRC")
    if not src:
        raise SystemExit("YDRELA_LLAMA_SRC is not set")
    model = os.path.join(out, "model")
    os.makedirs(model)
    write_tables(model)
    cp = gen_cp.cp_bench_dir(3072)
    dec = gen_decoder.full_dir()
    spk = gen_speaker.speaker_full_dir()
    links = {"cp_f16.gguf": os.path.join(cp, "cp_f16.gguf"),
             "cp_heads.bin": os.path.join(cp, "cp_heads.bin"),
             "cp_codec_embs.bin": os.path.join(cp, "cp_codec_embs.bin"),
             "qwen3tts_decoder.gguf": os.path.join(dec, "full_f32.gguf"),
             "speaker_encoder.gguf": os.path.join(spk, "enc_full.gguf"),
             "mel_basis_qwen3tts.bin": os.path.join(spk, "mel_basis.bin")}
    for name, target in links.items():
        os.symlink(target, os.path.join(model, name))
    os.symlink(os.path.join(src, "models", "ggml-vocab-qwen2.gguf"), os.path.join(out, "vocab.gguf"))
    write_talker(os.path.join(out, "talker.gguf"))


def synth_full_dir():
    # The links point into the component fixtures: their versions are part of this one's.
    version = f"{VERSION}-cp{gen_cp.VERSION}-dec{gen_decoder.FULL_VERSION}-spk{gen_speaker.VERSION}"
    return fixture_dir("synth-full", version, _build)


if __name__ == "__main__":
    print(synth_full_dir())
    sys.exit(0)
