// The encoder's convolution node against ggml's conv_1d (+ bias, + relu), bit for bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "spk_conv.h"

namespace {

struct ConvCase {
    const char* name;
    int64_t T;                   // input frames
    std::vector<int64_t> pieces;  // channels of each input piece; negative: a [1, C] piece repeated over time
    int64_t oc;
    int K, p, d;
    bool relu;
    int threads;
};

// Which dot product ggml's mul_mat takes for this shape here: the blocked kernel needs the row
// length a multiple of 8 and the frame count a multiple of 4.
bool ggml_takes_blocked(const ConvCase& c) {
    int64_t ic = 0;
    for (int64_t n : c.pieces) ic += n < 0 ? -n : n;
    const int64_t ol = c.T + 2 * c.p - (int64_t)c.d * (c.K - 1);
    return (ic * c.K) % 8 == 0 && ol % 4 == 0;
}

struct ConvRun {
    std::vector<float> ggml_out, node_out;
    bool built = false;
};

// Both sides in one graph over the same inputs; `dot` picks the node's arithmetic; `panels` hands the
// node its kernel rearranged beforehand, as the encoder does at load.
ConvRun run_case(const ConvCase& c, SpkDot dot, bool panels = false) {
    ConvRun r;
    ggml_init_params ip = {(size_t)512 << 20, nullptr, false};
    ggml_context* ctx = ggml_init(ip);
    std::mt19937 rng(1234u + (unsigned)c.T * 7u + (unsigned)c.oc);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    auto fill = [&](ggml_tensor* t, float scale) {
        float* p = (float*)t->data;
        for (int64_t i = 0; i < ggml_nelements(t); ++i) p[i] = nd(rng) * scale;
    };

    std::vector<ggml_tensor*> pieces, full;
    int64_t ic = 0;
    for (int64_t n : c.pieces) {
        const bool repeat = n < 0;
        const int64_t ch = repeat ? -n : n;
        ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, repeat ? 1 : c.T, ch);
        fill(x, 3.0f);
        pieces.push_back(x);
        ggml_tensor* f = x;
        if (repeat) {  // ggml's side gets it spelled out over time
            f = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.T, ch);
            for (int64_t k = 0; k < ch; ++k)
                for (int64_t t = 0; t < c.T; ++t) ((float*)f->data)[k * c.T + t] = ((float*)x->data)[k];
        }
        full.push_back(f);
        ic += ch;
    }
    ggml_tensor* w32 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.K, ic, c.oc);
    fill(w32, 0.2f);
    ggml_tensor* w = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, c.K, ic, c.oc);
    ggml_fp32_to_fp16_row((const float*)w32->data, (ggml_fp16_t*)w->data, ggml_nelements(w));
    ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.oc);
    fill(b, 1.0f);

    ggml_tensor* xin = full[0];
    for (size_t i = 1; i < full.size(); ++i) xin = ggml_concat(ctx, xin, full[i], 1);
    ggml_tensor* ref = ggml_conv_1d(ctx, w, xin, 1, c.p, c.d);
    ref = ggml_add(ctx, ref, ggml_reshape_2d(ctx, b, 1, c.oc));
    if (c.relu) ref = ggml_relu(ctx, ref);
    ggml_tensor* pw = nullptr;
    if (panels) {
        pw = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, spk_conv_panels_size(w));
        if (!spk_conv_panels_fill(w, pw)) {
            ggml_free(ctx);
            return r;
        }
    }
    ggml_tensor* got = spk_conv_1d(ctx, pieces.data(), (int)pieces.size(), w, b, c.p, c.d, c.relu, dot, pw);
    if (got) {
        ggml_cgraph* gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, ref);
        ggml_build_forward_expand(gf, got);
        if (ggml_graph_compute_with_ctx(ctx, gf, c.threads) == GGML_STATUS_SUCCESS) {
            r.built = true;
            r.ggml_out.assign((float*)ref->data, (float*)ref->data + ggml_nelements(ref));
            r.node_out.assign((float*)got->data, (float*)got->data + ggml_nelements(got));
        }
    }
    ggml_free(ctx);
    return r;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The encoder's shapes at small widths, both of ggml's arithmetics, row lengths with and without
// leftovers past the last step of 32, paddings that reach past both ends, and thread counts that do
// not divide the work.
const ConvCase kCases[] = {
    // blocked: frames a multiple of 4, row length a multiple of 8
    {"front_k5_blocked", 96, {128}, 40, 5, 2, 1, true, 2},
    {"tdnn_k1_blocked", 64, {72}, 72, 1, 0, 1, true, 3},
    {"res2net_k3_d2_blocked", 100, {64}, 64, 3, 2, 2, true, 6},
    {"res2net_k3_d4_blocked", 16, {64}, 64, 3, 4, 4, true, 4},
    {"eight_pieces_blocked", 40, {8, 8, 8, 8, 8, 8, 8, 8}, 64, 1, 0, 1, true, 3},
    {"repeated_pieces_blocked", 32, {48, -48, -48}, 40, 1, 0, 1, true, 2},
    {"no_relu_blocked", 8, {24}, 11, 1, 0, 1, false, 1},
    // one row: frames not a multiple of 4
    {"front_k5_one_row", 93, {128}, 40, 5, 2, 1, true, 2},
    {"tdnn_k1_one_row", 63, {72}, 71, 1, 0, 1, true, 3},
    {"res2net_k3_d3_one_row", 101, {64}, 64, 3, 3, 3, true, 6},
    {"three_pieces_one_row", 22, {40, 40, 40}, 50, 1, 0, 1, true, 4},
    {"repeated_pieces_one_row", 17, {48, -48, -48}, 40, 1, 0, 1, true, 2},
    {"single_frame_fc", 1, {96, 96}, 100, 1, 0, 1, false, 6},
    // one row: frames a multiple of 4 but a row length that is not a multiple of 8
    {"odd_rows_one_row", 44, {21}, 30, 3, 1, 1, true, 3},
    {"odd_k5_one_row", 12, {13}, 7, 5, 2, 1, false, 2},
    // one row: rows longer than one pass of the product (accumulators carried between passes)
    {"long_rows_one_row", 13, {1100, -1100}, 10, 1, 0, 1, true, 3},
    {"long_rows_k3_one_row", 10, {1500}, 7, 3, 1, 1, false, 2},
    // a kernel as wide as the padded input: one output frame
    {"kernel_spans_input", 3, {16}, 9, 3, 2, 3, true, 1},
    // rows long enough for several passes of each product (accumulators carried between passes)
    {"long_rows_blocked", 16, {1200}, 10, 1, 0, 1, true, 3},
    {"longest_rows_one_row", 13, {3200, -3200}, 10, 1, 0, 1, true, 3},
    // groups of 8 row elements that span pieces, repeated and not
    {"pieces_share_slices_k3", 9, {5, 7, 6}, 8, 3, 1, 1, true, 2},
    {"mixed_slices_one_row", 10, {13, -5, 6}, 8, 1, 0, 1, true, 2},
};

class SpeakerConv : public ::testing::TestWithParam<ConvCase> {};

TEST_P(SpeakerConv, MatchesGgmlBitForBit) {
    if (!spk_conv_supported()) GTEST_SKIP() << "the encoder uses ggml's ops on this build";
    const ConvCase& c = GetParam();
    const ConvRun r = run_case(c, SpkDot::as_ggml);
    ASSERT_TRUE(r.built);
    ASSERT_EQ(r.ggml_out.size(), r.node_out.size());
    size_t bad = 0;
    for (size_t i = 0; i < r.ggml_out.size(); ++i) bad += std::memcmp(&r.ggml_out[i], &r.node_out[i], sizeof(float)) != 0;
    EXPECT_EQ(bad, 0u) << "of " << r.ggml_out.size() << " values";
}

// The other arithmetic must not pass: the test above would catch a node that chose wrongly.
TEST_P(SpeakerConv, OtherArithmeticDiffers) {
    if (!spk_conv_supported()) GTEST_SKIP() << "the encoder uses ggml's ops on this build";
    const ConvCase& c = GetParam();
    if (!ggml_takes_blocked(c)) {
        // the blocked kernel cannot run on these shapes at all: the node refuses it
        EXPECT_FALSE(run_case(c, SpkDot::blocked).built);
        return;
    }
    const ConvRun r = run_case(c, SpkDot::one_row);
    ASSERT_TRUE(r.built);
    EXPECT_FALSE(same_bits(r.ggml_out, r.node_out));
    EXPECT_TRUE(same_bits(run_case(c, SpkDot::blocked).node_out, r.ggml_out));
}

// The kernel rearranged once (the encoder's way) gives the same bits as rearranged on the fly.
TEST_P(SpeakerConv, PanelsMadeOnceMatchGgml) {
    if (!spk_conv_supported()) GTEST_SKIP() << "the encoder uses ggml's ops on this build";
    const ConvRun r = run_case(GetParam(), SpkDot::as_ggml, true);
    ASSERT_TRUE(r.built);
    EXPECT_TRUE(same_bits(r.ggml_out, r.node_out));
}

INSTANTIATE_TEST_SUITE_P(Cases, SpeakerConv, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ConvCase>& i) { return std::string(i.param.name); });

}  // namespace
