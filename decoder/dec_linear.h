#pragma once
// The decoder's linear layers over a few dozen frames (the pre-transformer, the upsampling blocks'
// pointwise layers) as one ggml node (CPU back-end): y = W x (+ bias), where ggml's own product
// runs at a fifth of the cores' peak on such narrow right-hand sides.
#include <cstdint>

struct ggml_context;
struct ggml_tensor;

namespace ydrela {
namespace tts {

// y F32 [out, T] from W F32 [in, out] (each output's weights contiguous, as ggml_mul_mat's first
// operand) and x F32 [in, T] (each frame's values contiguous), plus bias (F32, out values) when
// given. Each output is the sum, by halves of the vector, of V lane sums that each run over the
// input values in order; the same whatever the thread count, the frame count or the output's place
// in a tile. Null when the node cannot take these tensors (the caller then uses ggml_mul_mat).
ggml_tensor* dec_linear(ggml_context* ctx, ggml_tensor* W, ggml_tensor* x, ggml_tensor* bias);

}  // namespace tts
}  // namespace ydrela
