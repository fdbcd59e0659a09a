#pragma once
// The speaker encoder's 1-D convolution as ggml nodes of our own (CPU back-end): stride 1, zero
// padding p on both sides, dilation d, bias, optional relu. Kernel and input are both taken at half
// precision, as ggml's conv_1d takes them (F16 kernel, F16 im2col), so a product of two of them is
// exact in single precision. Each output is one single-precision chain of multiply-adds over the
// input channels in order and, within a channel, the taps in order, then + bias, then relu: the
// same bits at every vector width (AVX-512, AVX2, NEON, portable), thread count and tile position.
// The input is read from its channel pieces, so a layer that would concatenate its inputs passes
// the pieces instead.
#include <cstdint>

struct ggml_context;
struct ggml_tensor;

// pieces: F32 [T, C_i] tensors (rows may be strided views) stacked along channels in order; a piece
// [1, C_i] beside longer ones stands for its values repeated at every frame. w: F32 or F16 [K, sum C_i,
// OC], contiguous; bias: F32 with OC values. Result: F32 [T + 2p - d(K-1), OC]. At most 8 pieces.
// panels: w rearranged once by spk_conv_panels_fill, read in place of w (same values); null: the
// node rearranges w as it goes. Null when the node cannot take these tensors.
// Repeated pieces that end the channels of a one-tap unpadded kernel (of at most 6 pieces in all) are
// taken once, into the bias, where their own terms are one chain (in order) added to the bias first.
ggml_tensor* spk_conv_1d(ggml_context* ctx, ggml_tensor* const* pieces, int n_pieces, ggml_tensor* w,
                         ggml_tensor* bias, int p, int d, bool relu, ggml_tensor* panels = nullptr);

// The node's own arrangement of a kernel: its values rounded to half precision, kept in single
// precision (twice the bytes of the F16 kernel: a tile then broadcasts each value with one load, where
// an F16 value would need a conversion per broadcast), in the order the node reads them. Floats it takes (0: the node cannot take w), and the
// filling of a contiguous F32 tensor of that many elements (false when it does not fit).
int64_t spk_conv_panels_size(const ggml_tensor* w);
bool spk_conv_panels_fill(const ggml_tensor* w, ggml_tensor* panels);
