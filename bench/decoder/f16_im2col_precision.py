"""How far an F16 im2col (ggml_conv_1d's form: every convolution input rounded to F16) would move
the samples, against the float64 reference, compared with the engine's actual output.

usage: f16_im2col_precision.py <decoder.gguf> <T> <engine_samples.f32> <codes.bin>
"""
import sys

import numpy as np

import decoder_ref as R


def main():
    path, T, eng, codes = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    c = np.fromfile(codes, np.int32).reshape(T, 16).T.copy()
    hp, w = R.load(path)
    exact = R.stages(hp, w, c)[4]
    conv, convtr = R.conv_causal, R.convtr
    f16 = lambda x: x.astype(np.float16).astype(np.float64)
    R.conv_causal = lambda x, W, b, d=1: conv(f16(x), f16(W), b, d)
    R.convtr = lambda x, W, b, s, keep: convtr(f16(x), f16(W), b, s, keep)
    rounded = R.stages(hp, w, c)[4]
    got = np.fromfile(eng, np.float32)
    rms = np.sqrt(np.mean(exact ** 2))
    print(f"T={T}: signal rms {rms:.3f}; engine (F32 activations) max|err| {np.abs(got - exact).max():.2e}; "
          f"F16 im2col max|err| {np.abs(rounded - exact).max():.2e}, rms err {np.sqrt(np.mean((rounded - exact) ** 2)):.2e}")


if __name__ == "__main__":
    main()
