#!/usr/bin/env python3
"""Small starting inputs for the fuzz targets, written into <out>/<target>/.

Tiny but well-formed files: the fuzzer mutates from a file that loads (or nearly), so it reaches
the checks behind the header. Needs numpy and gguf-py (PYTHONPATH=<llama src>/gguf-py).
"""
import json
import os
import struct
import sys

import numpy as np
import gguf


def _write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def _wav(channels, rate, bits, frames, fmt_tag=1):
    block = channels * bits // 8
    data = bytes((i * 37) & 0xFF for i in range(frames * block))
    fmt = struct.pack("<HHIIHH", fmt_tag, channels, rate, rate * block, block, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def _gguf(path, arch, keys, tensors, tokenizer=None):
    w = gguf.GGUFWriter(path, arch)
    for k, v in keys.items():
        if isinstance(v, float):
            w.add_float32(k, v)
        elif isinstance(v, str):
            w.add_string(k, v)
        elif isinstance(v, list):
            w.add_array(k, v)
        else:
            w.add_uint32(k, v)
    if tokenizer:
        tokens = tokenizer
        w.add_string("tokenizer.ggml.model", "gpt2")
        w.add_string("tokenizer.ggml.pre", "qwen2")
        w.add_array("tokenizer.ggml.tokens", tokens)
        w.add_array("tokenizer.ggml.token_type", [1] * (len(tokens) - 2) + [3, 3])
        w.add_array("tokenizer.ggml.merges", ["a b", "c d"])
        w.add_uint32("tokenizer.ggml.eos_token_id", len(tokens) - 1)
        w.add_uint32("tokenizer.ggml.bos_token_id", len(tokens) - 2)
    for name, a in tensors.items():
        w.add_tensor(name, a)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


def _llama(rng, arch, n_embd=8, n_ff=16, n_vocab=16, qk_norm=False):
    t = {"token_embd.weight": rng.standard_normal((n_vocab, n_embd)).astype(np.float16),
         "output_norm.weight": np.ones(n_embd, np.float32)}
    head = 4
    p = "blk.0."
    t[p + "attn_norm.weight"] = np.ones(n_embd, np.float32)
    t[p + "attn_q.weight"] = rng.standard_normal((n_embd, n_embd)).astype(np.float32)
    t[p + "attn_k.weight"] = rng.standard_normal((head, n_embd)).astype(np.float32)
    t[p + "attn_v.weight"] = rng.standard_normal((head, n_embd)).astype(np.float32)
    if qk_norm:
        t[p + "attn_q_norm.weight"] = np.ones(head, np.float32)
        t[p + "attn_k_norm.weight"] = np.ones(head, np.float32)
    else:
        t[p + "attn_q.bias"] = np.zeros(n_embd, np.float32)
        t[p + "attn_k.bias"] = np.zeros(head, np.float32)
        t[p + "attn_v.bias"] = np.zeros(head, np.float32)
    t[p + "attn_output.weight"] = rng.standard_normal((n_embd, n_embd)).astype(np.float32)
    t[p + "ffn_norm.weight"] = np.ones(n_embd, np.float32)
    t[p + "ffn_gate.weight"] = rng.standard_normal((n_ff, n_embd)).astype(np.float32)
    t[p + "ffn_up.weight"] = rng.standard_normal((n_ff, n_embd)).astype(np.float32)
    t[p + "ffn_down.weight"] = rng.standard_normal((n_embd, n_ff)).astype(np.float32)
    keys = {f"{arch}.context_length": 64, f"{arch}.embedding_length": n_embd, f"{arch}.block_count": 1,
            f"{arch}.feed_forward_length": n_ff, f"{arch}.attention.head_count": 2,
            f"{arch}.attention.head_count_kv": 1, f"{arch}.attention.key_length": head,
            f"{arch}.attention.value_length": head, f"{arch}.rope.freq_base": 10000.0,
            f"{arch}.attention.layer_norm_rms_epsilon": 1e-6}
    return keys, t


def main(out):
    rng = np.random.default_rng(7)
    d = lambda name: (os.makedirs(os.path.join(out, name), exist_ok=True), os.path.join(out, name))[1]

    tokens = ["a", "b", "c", "d", "ab", "cd", "\u0120", "!", "<|im_start|>", "<|im_end|>"]
    keys2, t2 = _llama(rng, "qwen2", n_vocab=len(tokens))
    _gguf(os.path.join(d("llama_model"), "qwen2_tiny.gguf"), "qwen2", keys2, t2, tokenizer=tokens)
    keys3, t3 = _llama(rng, "qwen3", qk_norm=True)
    keys3["qwen3.vocab_size"] = 16
    _gguf(os.path.join(d("llama_model"), "qwen3_talker.gguf"), "qwen3", keys3, t3)
    _gguf(os.path.join(d("llama_vocab"), "vocab_tiny.gguf"), "qwen2", keys2, {}, tokenizer=tokens)

    cp = {"blk.0.attn_norm.weight": np.ones(8, np.float32),
          "blk.0.attn_q.weight": rng.standard_normal((4, 8)).astype(np.float16),
          "output_norm.weight": np.ones(8, np.float16)}
    _gguf(os.path.join(d("cp_load"), "cp_tiny.gguf"), "qwen3", {}, cp)
    _gguf(os.path.join(d("gguf"), "keys_tensors.gguf"), "x",
          {"x.u": 3, "x.f": 0.5, "x.s": "text", "x.arr": ["p", "q"], "general.alignment": 32}, cp)
    _gguf(os.path.join(d("decoder_load"), "keys_only.gguf"), "x",
          {"qwen3-tts-decoder-12hz.latent_dim": 8, "qwen3-tts-decoder-12hz.codebook_size": 16}, cp)
    _gguf(os.path.join(d("speaker_encoder_load"), "tiny.gguf"), "x", {}, cp)

    # The same kinds of model with their tensors in another order than the generators write them:
    # the loaders must not depend on the order, and the fuzzer mutates from here too. The code
    # predictor's layer has its query, key and value and its gate and up weights apart, in F32 (used
    # where they lie) and in F16 (widened at load); the decoder is a whole small model, reversed.
    for dtype, name in ((np.float32, "cp_groups_apart_f32.gguf"), (np.float16, "cp_groups_apart_f16.gguf")):
        m = lambda rows: rng.standard_normal((rows, 8)).astype(dtype)
        layer = {"blk.0.attn_k.weight": m(4), "blk.0.attn_norm.weight": np.ones(8, np.float32),
                 "blk.0.attn_q.weight": m(8), "blk.0.attn_v.weight": m(4), "blk.0.ffn_gate.weight": m(8),
                 "blk.0.ffn_down.weight": rng.standard_normal((8, 8)).astype(dtype), "blk.0.ffn_up.weight": m(8),
                 "output_norm.weight": np.ones(8, np.float32)}
        _gguf(os.path.join(d("cp_load"), name), "qwen3", {}, layer)
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
    import gen_decoder
    hp, t = gen_decoder.build(dict(gen_decoder.SMALL, E=4, D=4, C=8, H=8, head_dim=2, layers=1, I=8, I2=8,
                                   voc=[8, 4, 4, 4, 4], rows=16))
    gen_decoder.write(os.path.join(d("decoder_load"), "tiny_reversed.gguf"), hp, dict(reversed(list(t.items()))))

    for name, a in (("mel_basis", np.linspace(0, 1, 128 * 513, dtype=np.float32)),):
        _write(os.path.join(d(name), "ramp.bin"), a.tobytes()[:4096])

    wavs = {"mono16.wav": _wav(1, 16000, 16, 200), "stereo24.wav": _wav(2, 48000, 24, 100),
            "mono8.wav": _wav(1, 24000, 8, 50), "float.wav": _wav(1, 24000, 32, 50, fmt_tag=3)}
    for target in ("tool_wav", "speaker_wav"):
        for n, b in wavs.items():
            _write(os.path.join(d(target), n), b)

    _write(os.path.join(d("parity_files"), "rows.bin"), struct.pack("<i", 1) + bytes(64))
    _write(os.path.join(d("parity_files"), "manifest.txt"), b"T_prefill: 3\nN_steps: 2\nn_embd: 8\nN_codebooks: 16\n")

    vocab = {"a": 0, "b": 1, "\u0120hi": 2, "<|endoftext|>": 3, "\\u00e9": 4}
    for target in ("vocab_json", "stt_engine_load"):
        _write(os.path.join(d(target), "small.json"), json.dumps(vocab).encode())
    _write(os.path.join(d("mel_filters_json"), "small.json"),
           json.dumps({"mel_80": [[0.0, 0.5, 1e-3] for _ in range(2)]}).encode())

    import onnx
    from onnx import TensorProto, helper, numpy_helper
    w = numpy_helper.from_array(np.arange(24, dtype=np.float32).reshape(4, 6), "w")
    b = numpy_helper.from_array(np.ones(2, np.float16), "b")
    g = helper.make_graph([helper.make_node("MatMul", ["x", "w"], ["y"])], "g",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 6])], [w, b])
    _write(os.path.join(d("onnx_in_place"), "matmul.onnx"), helper.make_model(g).SerializeToString())

    codes = np.arange(16 * 2, dtype=np.int32) % 2048
    _write(os.path.join(d("codes_file"), "two_frames.bin"), codes.tobytes())


if __name__ == "__main__":
    main(sys.argv[1])
