#pragma once
// The speaker encoder's 1-D convolution as one ggml node: stride 1, zero padding p on both sides,
// dilation d, F16 kernel, F32 bias, optional relu. It gives ggml_conv_1d's bits (+ bias, + relu)
// without the im2col tensor: the input is read in place from its channel pieces, so a layer that
// would concatenate its inputs passes the pieces instead.
#include <cstdint>

struct ggml_context;
struct ggml_tensor;

// Which dot product the node uses. ggml's mul_mat takes its blocked kernel (llamafile tinyBLAS)
// for some shapes and its one-row F16 dot product for the rest; the two round differently.
enum class SpkDot { as_ggml, one_row, blocked };

// False where the node's kernels do not mirror the ggml build's arithmetic (then the caller uses
// ggml's own ops).
bool spk_conv_supported();

// pieces: F32 [T, C_i] tensors (rows may be strided views) stacked along channels in order; a piece
// [1, C_i] stands for its values repeated at every frame. k16: F16 [K, sum C_i, OC]; bias: F32 with
// OC values. Result: F32 [T + 2p - d(K-1), OC]. At most 8 pieces. `dot` other than as_ggml is for
// tests only. panels: k16 rearranged once by spk_conv_panels_fill, read in place (same values, same
// bits); null rearranges k16 on every pass.
ggml_tensor* spk_conv_1d(ggml_context* ctx, ggml_tensor* const* pieces, int n_pieces, ggml_tensor* k16,
                         ggml_tensor* bias, int p, int d, bool relu, SpkDot dot = SpkDot::as_ggml,
                         ggml_tensor* panels = nullptr);

// The node's own arrangement of an F16 kernel: the F16 values in the order its products read them.
// Elements it takes (F16; 0: the node cannot take k16), and the filling of a contiguous F16 tensor of
// that many elements (false when it does not fit).
int64_t spk_conv_panels_size(const ggml_tensor* k16);
bool spk_conv_panels_fill(const ggml_tensor* k16, ggml_tensor* panels);
