// cp_linear: one graph node for "residual + W x RMSNorm(x) * g" on one or two rows, with the bits
// of ggml's own rms_norm, mul, mul_mat and add on this build. The code predictor's cached steps
// are a string of such products: folding the norm and the residual into the product saves their
// nodes and barriers, and each thread prepares the row it needs itself instead of waiting for
// ggml's shared conversion.
#pragma once

#include "ggml.h"

namespace ydrela::tts {

// True when the node's arithmetic is the one this build's ggml CPU kernels use: x86 with AVX2,
// FMA and F16C but without AVX-512, or arm64 NEON without half-precision arithmetic and without
// SVE; llamafile's tinyBLAS on in both. Elsewhere the callers keep ggml's operations.
bool cp_linear_available();

// Whether cp_linear can stand for ggml_mul_mat(w, x) here: w F16 or F32 [k, m] with k a multiple
// of 32 and m of 4, x F32 contiguous [k, n] with n 1 or 2.
bool cp_linear_fits(const ggml_tensor* w, const ggml_tensor* x);

// F32 [m, n]: residual + w x h, where h = ggml_mul(ggml_rms_norm(x, 1e-6), norm) when norm is
// given, else x; residual (F32 [m, n], contiguous) may be null. Same bits as those ggml
// operations, output by output, for any thread count. Only where cp_linear_fits.
ggml_tensor* cp_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* norm, ggml_tensor* residual);

}  // namespace ydrela::tts
