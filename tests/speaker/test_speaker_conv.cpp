// The encoder's convolution node against the convolution written out in double precision (kernel
// and input at half precision, as the node and ggml's conv_1d take them), and against its own
// promise: each output one single-precision chain of multiply-adds, so the same bits at every
// vector width, thread count and tile position.
#include <gtest/gtest.h>

#include <cmath>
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
    int64_t T;                    // input frames
    std::vector<int64_t> pieces;  // channels of each input piece; negative: a [1, C] piece repeated over time
    int64_t oc;
    int K, p, d;
    bool relu, f16;  // f16: the kernel stored as F16 (else F32, rounded by the node)
    int threads;
};

struct Rng {
    std::mt19937 gen;
    std::uniform_real_distribution<float> u{-1.0f, 1.0f};
    float next() { return u(gen); }
};

float half(float v) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(v)); }

// Inputs that reach every branch of the rounding to half precision: ties between two halves (to
// even, both ways), values below the smallest normal half, values that round up to the largest.
const float kSpecial[] = {1.0f + 0x1p-11f, 1.0f + 3 * 0x1p-11f, -2.0f - 0x1p-10f, 0x1p-15f * 1.3f, -0x1p-20f,
                          0x1p-25f, 3e-8f, 65519.0f, -65505.0f, 0.0f, -0.0f, 1e-3f};

struct ConvRun {
    std::vector<float> out;
    std::vector<double> ref, mag;  // the definition in double; the sum of |terms| it adds up
    std::vector<float> chain;      // the node's promised arithmetic, one output at a time
    bool built = false;
};

// The node over one graph (with the kernel's panels made beforehand, as the encoder does at load,
// or rearranged by the node), and the definitions beside it.
ConvRun run_case(const ConvCase& c, bool panels, int threads) {
    ConvRun r;
    ggml_init_params ip = {(size_t)256 << 20, nullptr, false};
    ggml_context* ctx = ggml_init(ip);
    Rng rng{std::mt19937((uint32_t)(c.T * 7919 + c.oc * 131 + c.K * 17 + c.d))};

    std::vector<ggml_tensor*> pieces;
    std::vector<std::vector<float>> chans;  // every input channel over T frames, as the convolution sees it
    size_t special = 0;
    for (int64_t n : c.pieces) {
        const bool repeat = n < 0;
        const int64_t ch = repeat ? -n : n;
        ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, repeat ? 1 : c.T, ch);
        float* xp = (float*)x->data;
        for (int64_t i = 0; i < ggml_nelements(x); ++i)
            xp[i] = (i % 29 == 5) ? kSpecial[special++ % (sizeof kSpecial / sizeof *kSpecial)] : 3.0f * rng.next();
        for (int64_t k = 0; k < ch; ++k) {
            std::vector<float> row((size_t)c.T);
            for (int64_t t = 0; t < c.T; ++t) row[(size_t)t] = xp[k * x->ne[0] + (repeat ? 0 : t)];
            chans.push_back(row);
        }
        pieces.push_back(x);
    }
    const int64_t ic = (int64_t)chans.size();
    ggml_tensor* w = ggml_new_tensor_3d(ctx, c.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32, c.K, ic, c.oc);
    std::vector<float> wh((size_t)ggml_nelements(w));  // the kernel at half precision
    for (size_t i = 0; i < wh.size(); ++i) {
        const float v = 0.3f * rng.next();
        wh[i] = half(v);
        if (c.f16) ((ggml_fp16_t*)w->data)[i] = ggml_fp32_to_fp16(v);
        else ((float*)w->data)[i] = v;
    }
    ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.oc);
    for (int64_t i = 0; i < c.oc; ++i) ((float*)b->data)[i] = rng.next();

    ggml_tensor* pw = nullptr;
    if (panels) {
        pw = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, spk_conv_panels_size(w));
        if (!spk_conv_panels_fill(w, pw)) {
            ggml_free(ctx);
            return r;
        }
    }
    ggml_tensor* got = spk_conv_1d(ctx, pieces.data(), (int)pieces.size(), w, b, c.p, c.d, c.relu, pw);
    if (got) {
        ggml_cgraph* gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, got);
        // twice: the node's job counter must be ready again for a second computation
        if (ggml_graph_compute_with_ctx(ctx, gf, threads) == GGML_STATUS_SUCCESS &&
            ggml_graph_compute_with_ctx(ctx, gf, threads) == GGML_STATUS_SUCCESS) {
            r.built = true;
            r.out.assign((float*)got->data, (float*)got->data + ggml_nelements(got));
        }
    }
    const std::vector<float> bv((float*)b->data, (float*)b->data + c.oc);
    ggml_free(ctx);
    if (!r.built) return r;

    // Repeated pieces that end the channels of a one-tap unpadded kernel of at most 6 pieces go into
    // the bias first.
    int64_t folded = 0;
    if (c.K == 1 && c.p == 0 && c.T > 1 && c.pieces.size() <= 6)
        for (size_t i = c.pieces.size(); i-- > 1 && c.pieces[i] < 0;) folded += -c.pieces[i];
    const int64_t OL = c.T + 2 * c.p - (int64_t)c.d * (c.K - 1);
    auto in = [&](int64_t ch, int64_t f) { return f >= 0 && f < c.T ? half(chans[(size_t)ch][(size_t)f]) : 0.0f; };
    for (int64_t co = 0; co < c.oc; ++co) {
        float fold = 0.0f;
        for (int64_t ch = ic - folded; ch < ic; ++ch) fold = std::fma(in(ch, 0), wh[(size_t)((co * ic + ch) * c.K)], fold);
        const float bias = folded ? bv[co] + fold : bv[co];
        for (int64_t t = 0; t < OL; ++t) {
            double s = bv[co], m = std::fabs(bv[co]);
            float acc = 0.0f;
            for (int64_t ch = 0; ch < ic; ++ch)
                for (int k = 0; k < c.K; ++k) {
                    const float x = in(ch, t + (int64_t)k * c.d - c.p), wv = wh[(size_t)((co * ic + ch) * c.K + k)];
                    s += (double)x * wv;
                    m += std::fabs((double)x * wv);
                    if (ch < ic - folded) acc = std::fma(x, wv, acc);
                }
            float y = acc + bias;
            if (c.relu) y = y > 0.0f ? y : 0.0f, s = s > 0.0 ? s : 0.0;
            r.ref.push_back(s);
            r.mag.push_back(m);
            r.chain.push_back(y);
        }
    }
    return r;
}

// The encoder's shapes at small widths: kernels of 5 and 3 taps with paddings that reach past both
// ends, dilations, the eight Res2Net pieces, repeated pieces folded into the bias and (with taps
// or padding) spelled out, a single frame, output channels past a whole block, frame counts that
// cut the last tile and its last vector, rows long enough for many steps.
const ConvCase kCases[] = {
    {"front_k5", 96, {128}, 40, 5, 2, 1, true, false, 2},
    {"front_k5_ragged", 93, {128}, 40, 5, 2, 1, true, true, 2},
    {"tdnn_k1", 64, {72}, 72, 1, 0, 1, true, false, 3},
    {"tdnn_k1_odd_channels", 63, {72}, 71, 1, 0, 1, true, true, 3},
    {"res2net_k3_d2", 100, {64}, 64, 3, 2, 2, true, false, 6},
    {"res2net_k3_d3", 101, {64}, 64, 3, 3, 3, true, true, 6},
    {"res2net_k3_d4_short", 16, {64}, 64, 3, 4, 4, true, false, 4},
    {"eight_pieces", 40, {8, 8, 8, 8, 8, 8, 8, 8}, 64, 1, 0, 1, true, false, 3},
    {"repeated_pieces_folded", 32, {48, -48, -48}, 40, 1, 0, 1, true, false, 2},
    {"repeated_pieces_folded_ragged", 17, {48, -48, -48}, 40, 1, 0, 1, true, true, 2},
    {"repeated_piece_in_the_middle", 22, {40, -40, 40}, 50, 1, 0, 1, true, false, 4},
    {"repeated_pieces_with_taps", 19, {13, -5, 6}, 8, 3, 1, 1, true, false, 2},
    {"seven_pieces_repeated_last_spelled_out", 21, {8, 8, 8, 8, 8, -8, -8}, 30, 1, 0, 1, true, false, 3},
    {"no_relu", 8, {24}, 11, 1, 0, 1, false, false, 1},
    {"single_frame_fc", 1, {96, 96}, 100, 1, 0, 1, false, true, 6},
    {"single_frame_relu_short_block", 1, {37}, 13, 1, 0, 1, true, false, 2},
    {"odd_rows", 44, {21}, 30, 3, 1, 1, true, false, 3},
    {"odd_k5", 12, {13}, 7, 5, 2, 1, false, false, 2},
    {"long_rows", 13, {1100, -1100}, 10, 1, 0, 1, true, false, 3},
    {"long_rows_k3", 10, {1500}, 7, 3, 1, 1, false, false, 2},
    {"kernel_spans_input", 3, {16}, 9, 3, 2, 3, true, false, 1},
    {"wide_k7_d5", 150, {9}, 13, 7, 15, 5, false, false, 3},
    {"many_tiles", 300, {20, 20}, 25, 3, 1, 1, true, false, 5},
};

class SpeakerConv : public ::testing::TestWithParam<ConvCase> {};

// Every output within the bound of recursive summation of the definition's terms: the products of
// two halves are exact in single precision, so only the additions round, each by at most half a
// unit in the last place of a partial sum no larger than the sum of |terms|; n terms, the bias and
// the folded chain make at most n + 2 roundings (relu only shrinks the difference).
// And to the bit the node's own promise (one chain per output, channels then taps, + bias, relu),
// with and without panels made beforehand and on 1 thread as on many.
TEST_P(SpeakerConv, MatchesDefinition) {
    const ConvCase& c = GetParam();
    int64_t n = c.K;
    for (int64_t k : c.pieces) n += (k < 0 ? -k : k) * c.K;
    for (bool panels : {true, false})
        for (int threads : {c.threads, 1}) {
            const ConvRun r = run_case(c, panels, threads);
            ASSERT_TRUE(r.built) << "panels " << panels << " threads " << threads;
            ASSERT_EQ(r.out.size(), r.ref.size());
            size_t far = 0, other_bits = 0;
            for (size_t i = 0; i < r.out.size(); ++i) {
                const double bound = (double)(n + 2) * 0x1p-24 * r.mag[i] + 1e-30;
                far += !(std::fabs((double)r.out[i] - r.ref[i]) <= bound);
                other_bits += std::memcmp(&r.out[i], &r.chain[i], sizeof(float)) != 0;
            }
            EXPECT_EQ(far, 0u) << "of " << r.out.size() << " values beyond the bound; panels " << panels << " threads "
                               << threads;
            EXPECT_EQ(other_bits, 0u) << "of " << r.out.size() << " values not the chain's; panels " << panels
                                      << " threads " << threads;
        }
}

INSTANTIATE_TEST_SUITE_P(Cases, SpeakerConv, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ConvCase>& i) { return std::string(i.param.name); });

// The panels hold the kernel's values at half precision in the node's order, and a kernel the node
// cannot take is refused rather than read past.
TEST(SpeakerConvPanels, RefusesWhatItCannotTake) {
    ggml_init_params ip = {(size_t)16 << 20, nullptr, false};
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* wq = ggml_new_tensor_3d(ctx, GGML_TYPE_Q8_0, 32, 4, 3);
    EXPECT_EQ(spk_conv_panels_size(wq), 0);
    ggml_tensor* w = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3, 4, 5);
    ggml_tensor* small = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, spk_conv_panels_size(w) - 1);
    EXPECT_FALSE(spk_conv_panels_fill(w, small));
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 10, 3);  // 3 channels for a kernel of 4
    ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 5);
    EXPECT_EQ(spk_conv_1d(ctx, &x, 1, w, b, 1, 1, true), nullptr);
    ggml_tensor* x2 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, 4);  // kernel wider than the padded input
    EXPECT_EQ(spk_conv_1d(ctx, &x2, 1, w, b, 0, 1, true), nullptr);
    ggml_free(ctx);
}

}  // namespace
