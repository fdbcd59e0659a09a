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
// next: the Snake the following layer starts with. Given, the node also writes next(y) in the same
// pass and *act receives it ([T, Cout], as y), so that no layer reads its input again for it.
ggml_tensor* voc_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* W, ggml_tensor* bias, int d, int64_t L,
                      VocSnake in, VocSnake out, ggml_tensor* res, VocSnake next = {}, ggml_tensor** act = nullptr);

// A residual unit as one node where that is faster: y = res + conv2(snake_mid(conv1(h))), conv1 as
// voc_conv with dilation d over h [L + T, Cin] (W1 [K, Cin, C]), conv2 one tap wide (W2 [1, C,
// Cout]), each output summed in the same order as by the two voc_conv nodes; next and act as there.
// Null when the unit is better run as two voc_conv nodes, or cannot be.
ggml_tensor* voc_unit(ggml_context* ctx, ggml_tensor* h, ggml_tensor* W1, ggml_tensor* b1, int d, int64_t L, VocSnake mid,
                      ggml_tensor* W2, ggml_tensor* b2, ggml_tensor* res, VocSnake next = {}, ggml_tensor** act = nullptr);

// Causal transposed convolution of stride s over snake_in(x) [L + T, Cin] (L frames of context, at
// most ceil(K / s) - 1) with W [K, Cout, Cin] (s <= K): y [s * T, Cout], + bias, the s * T frames
// of the full result after the context's. Output frame i * s + r sums, over the input channels in
// order and then j from the largest down to 0, input frame L + i - j times the kernel's tap j * s + r.
// panels: W rearranged once by voc_convtr_make_panels (F32, voc_convtr_panel_floats(W, s) values),
// read in place of W; null, or of another size: the node rearranges W at every call, to the same values.
// next and act: as for voc_conv.
ggml_tensor* voc_convtr(ggml_context* ctx, ggml_tensor* x, ggml_tensor* W, ggml_tensor* bias, int s, int64_t L,
                        VocSnake in, ggml_tensor* panels = nullptr, VocSnake next = {}, ggml_tensor** act = nullptr);

// y = gelu(x + bias) with the error function's GELU, x F32 contiguous, bias F32 along x's first
// dimension; one pass instead of an addition and the C library's erff value by value. Null when
// the node cannot take these tensors.
ggml_tensor* bias_gelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias);

// Floats of the panels of W [K, Cout, Cin] at stride s (0 when the node cannot take W), and the
// blocks of output channels they come in: voc_convtr_make_panels writes blocks b0 .. b1 - 1, so
// that threads can share the work.
int64_t voc_convtr_panel_floats(const ggml_tensor* W, int s);
int64_t voc_convtr_panel_blocks(const ggml_tensor* W);
void voc_convtr_make_panels(const ggml_tensor* W, int s, float* out, int64_t b0, int64_t b1);

}  // namespace tts
}  // namespace ydrela
