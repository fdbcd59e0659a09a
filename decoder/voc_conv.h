#pragma once
// The vocoder's causal convolutions as one ggml node each (CPU back-end), without the im2col tensor:
//   y = conv(snake_in(x)) + bias, then optionally snake_out(y) or res + y,
// over x [L + T, Cin] (frames fastest; its first L frames are context, at most (K - 1) * d) with
// W [K, Cin, Cout] (F32 or F16), stride 1, dilation d and (K - 1) * d - L zero frames in front, so
// that y [T, Cout] has the input's new frames and frame t sees input frames L + t - (K - 1) * d to
// L + t. Each output is one single-precision sum over the input channels
// in order and, within a channel, over the taps in order, whatever the thread count, the frame count
// or the output's place in a tile: a prefix of the frames gives the very leading values.
#include <cstdint>

struct ggml_context;
struct ggml_tensor;

namespace ydrela {
namespace tts {

// Snake constants a_eff and inv_b (F32, one per channel); both null: no activation.
struct VocSnake {
    ggml_tensor* a = nullptr;
    ggml_tensor* ib = nullptr;
};

// bias: F32, Cout values; res: F32 [T, Cout] or null. Null when the node cannot take these tensors
// (the caller then builds ggml's own operations).
ggml_tensor* voc_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* W, ggml_tensor* bias, int d, int64_t L,
                      VocSnake in, VocSnake out, ggml_tensor* res);

// Causal transposed convolution of stride s over snake_in(x) [L + T, Cin] (L frames of context, at
// most ceil(K / s) - 1) with W [K, Cout, Cin] (s <= K): y [s * T, Cout], + bias, the s * T frames
// of the full result after the context's. Output frame i * s + r sums, over the input channels in
// order and then j from the largest down to 0, input frame L + i - j times the kernel's tap j * s + r.
ggml_tensor* voc_convtr(ggml_context* ctx, ggml_tensor* x, ggml_tensor* W, ggml_tensor* bias, int s, int64_t L,
                        VocSnake in);

}  // namespace tts
}  // namespace ydrela
