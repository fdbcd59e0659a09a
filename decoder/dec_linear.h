#pragma once
// The decoder's linear layers over a few dozen frames (the pre-transformer, the upsampling blocks'
// pointwise layers) as one ggml node (CPU back-end): y = W x (+ bias), where ggml's own product
// runs at a fifth of the cores' peak on such narrow right-hand sides; and the pre-transformer's
// attention, where ggml takes seven nodes, three of them copies.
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

// The pre-transformer's causal attention as one node: o F32 [head_dim * heads, T] from the queries
// q [head_dim, heads, T] of frames n_past .. n_past + T - 1 and the keys and values k, v
// [head_dim, heads, n_past + T] of every frame so far (F32, each head's values contiguous). Query t
// of head h sees keys 0 .. n_past + t: softmax over them of scale * q.k (the largest subtracted,
// the sum of the exponentials in double), then the values weighted by it. Every query on its own,
// whatever the thread count or T. Null when the node cannot take these tensors (the caller then
// uses ggml's products and softmax).
ggml_tensor* dec_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int n_past, float scale);

}  // namespace tts
}  // namespace ydrela
