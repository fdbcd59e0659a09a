// The vocoder's convolution nodes against the convolutions written out in double precision, on the
// shapes where a register-tiled node can go wrong: tiles cut by the input's ends, taps reaching
// further back than a tile, output channels beyond a whole block, frames of context, F16 weights,
// Snake arguments beyond the vector sine's range, kernels that are not a multiple of the stride, the
// next layer's Snake written beside the output; a residual unit in one node, against the definition
// and against its two nodes.
// Also: the thread count and a second computation of the same graph change no bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "voc_conv.h"

using ydrela::tts::VocSnake;

namespace {

struct Case {
    const char* name;
    int Cin, Cout, K, d;  // d: dilation (0 for a transposed convolution)
    int s;                // stride of a transposed convolution (0 for a convolution)
    int T, L;             // new frames, frames of context
    bool snake_in, snake_out, res, f16;
    float a_scale;        // a_eff scale: 3e6 puts a_eff * x far beyond the vector sine's range
    bool next;            // the node also writes the next layer's Snake of its output
    bool panels;          // a transposed convolution's weights rearranged beforehand, as at load
};

const Case kCases[] = {
    {"dilated_taps_beyond_two_tiles", 5, 13, 7, 9, 0, 70, 0, false, false, false, false, 1, false, false},
    {"single_frame", 3, 2, 7, 3, 0, 1, 0, true, true, false, false, 1, false, false},
    {"context_frames_and_both_snakes", 4, 7, 7, 3, 0, 40, 18, true, true, false, false, 1, false, false},
    {"part_context", 6, 25, 7, 1, 0, 33, 4, true, false, false, false, 1, false, false},
    {"pointwise_with_residual", 24, 24, 1, 1, 0, 100, 0, false, false, true, false, 1, false, false},
    {"f16_weights", 9, 12, 7, 1, 0, 65, 0, true, true, false, true, 1, false, false},
    {"snake_arguments_beyond_the_vector_range", 4, 5, 7, 1, 0, 50, 0, true, true, false, false, 3e6f, false, false},
    {"transposed_stride_8", 6, 5, 16, 0, 8, 9, 0, true, false, false, false, 1, false, false},
    {"transposed_kernel_not_a_multiple", 4, 14, 7, 0, 3, 37, 2, true, false, false, true, 1, false, false},
    {"transposed_stride_5_context", 7, 3, 10, 0, 5, 20, 1, true, false, false, false, 1, false, false},
    {"residual_and_next_snake", 24, 30, 1, 1, 0, 100, 0, false, false, true, false, 1, true, false},
    {"context_output_snake_and_next", 4, 7, 7, 3, 0, 40, 18, true, true, false, false, 1, true, false},
    {"transposed_and_next_snake", 7, 13, 10, 0, 5, 20, 1, true, false, false, false, 1, true, false},
    // with panels the phases of a tile are interleaved into whole output lines: whole vectors of
    // frames, a last short one, strides up to and beyond a vector's lanes
    {"panels_stride_3_short_tile_and_next", 12, 13, 6, 0, 3, 53, 1, true, false, false, false, 1, true, true},
    {"panels_stride_8_f16", 6, 9, 16, 0, 8, 40, 1, false, false, false, true, 1, true, true},
    {"panels_stride_5_kernel_not_a_multiple", 5, 8, 12, 0, 5, 70, 2, false, false, false, false, 1, false, true},
    {"panels_stride_20", 3, 9, 40, 0, 20, 20, 1, false, false, false, false, 1, true, true},
};

struct Rng {
    uint32_t s;
    float next() {  // uniform in [-1, 1)
        s ^= s << 13, s ^= s >> 17, s ^= s << 5;
        return (float)(s >> 8) / 8388608.0f - 1.0f;
    }
};

float round_f16(float v) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(v)); }

// y = x + inv_b * sin(a_eff * x)^2, the product a_eff * x taken in single precision as the decoder's
// graph does, the rest in double.
double snake_ref(double x, float a, float ib) {
    const float t1 = (float)x * a;
    const double s = std::sin((double)t1);
    return x + (double)ib * s * s;
}

// The second plane a node writes for the next layer: the Snake of its first plane, whose T frames
// per channel are ref's so far. The Snake's slope stays below 1 + a_eff * inv_b < 4 here: it widens
// an error no more than 4 times.
void add_next_plane(std::vector<double>& ref, std::vector<double>& scale, int64_t T, const std::vector<float>& a,
                    const std::vector<float>& ib) {
    const size_t n = ref.size();
    for (size_t i = 0; i < n; ++i) {
        const int co = (int)(i / T);
        ref.push_back(snake_ref((float)ref[i], a[co], ib[co]));
        scale.push_back(4 * scale[i]);
    }
}

struct ConvRun {
    std::vector<float> out;
    std::vector<double> ref, scale;  // reference and the sum of the magnitudes it adds up
};

ConvRun run_case(const Case& c, int n_threads, bool twice = false) {
    const bool tr = c.s > 0;
    const int Tx = c.L + c.T, Tout = tr ? c.s * c.T : c.T;
    Rng rng{(uint32_t)(c.Cin * 977 + c.Cout * 131 + c.K * 7 + c.T)};
    std::vector<float> x((size_t)Tx * c.Cin), w((size_t)c.K * c.Cin * c.Cout), b(c.Cout), res((size_t)Tout * c.Cout);
    std::vector<float> ai(c.Cin), ibi(c.Cin), ao(c.Cout), ibo(c.Cout), an(c.Cout), ibn(c.Cout);
    for (float& v : x) v = 3.0f * rng.next();
    for (float& v : w) v = c.f16 ? round_f16(0.3f * rng.next()) : 0.3f * rng.next();
    for (float& v : b) v = 0.1f * rng.next();
    for (float& v : res) v = rng.next();
    for (int i = 0; i < c.Cin; ++i) ai[i] = c.a_scale * (1.0f + rng.next() * 0.5f), ibi[i] = 1.0f + 0.5f * rng.next();
    for (int i = 0; i < c.Cout; ++i) ao[i] = 1.0f + rng.next() * 0.5f, ibo[i] = 1.0f + 0.5f * rng.next();
    for (int i = 0; i < c.Cout; ++i) an[i] = 1.0f + rng.next() * 0.5f, ibn[i] = 1.0f + 0.5f * rng.next();

    ggml_init_params p{(size_t)64 << 20, nullptr, false};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* tx = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Tx, c.Cin);
    // convolution W [K, Cin, Cout]; transposed W [K, Cout, Cin]; w holds element (k, i1, i2) at k + K*(i1 + n1*i2)
    const ggml_type wt = c.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    ggml_tensor* tw = tr ? ggml_new_tensor_3d(ctx, wt, c.K, c.Cout, c.Cin) : ggml_new_tensor_3d(ctx, wt, c.K, c.Cin, c.Cout);
    ggml_tensor* tb = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.Cout);
    ggml_tensor* tres = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Tout, c.Cout);
    ggml_tensor* tai = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.Cin);
    ggml_tensor* tibi = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.Cin);
    ggml_tensor* tao = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.Cout);
    ggml_tensor* tibo = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.Cout);
    ggml_tensor* tan = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.Cout);
    ggml_tensor* tibn = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.Cout);
    std::memcpy(tx->data, x.data(), x.size() * 4);
    for (size_t i = 0; i < w.size(); ++i) {
        if (c.f16) ((ggml_fp16_t*)tw->data)[i] = ggml_fp32_to_fp16(w[i]);
        else ((float*)tw->data)[i] = w[i];
    }
    std::memcpy(tb->data, b.data(), b.size() * 4);
    std::memcpy(tres->data, res.data(), res.size() * 4);
    std::memcpy(tai->data, ai.data(), ai.size() * 4);
    std::memcpy(tibi->data, ibi.data(), ibi.size() * 4);
    std::memcpy(tao->data, ao.data(), ao.size() * 4);
    std::memcpy(tibo->data, ibo.data(), ibo.size() * 4);
    std::memcpy(tan->data, an.data(), an.size() * 4);
    std::memcpy(tibn->data, ibn.data(), ibn.size() * 4);
    const VocSnake sin_k = c.snake_in ? VocSnake{tai, tibi} : VocSnake{};
    const VocSnake next_k = c.next ? VocSnake{tan, tibn} : VocSnake{};
    ggml_tensor* act = nullptr;
    ggml_tensor* panels = nullptr;
    if (c.panels) {
        const int64_t n = ydrela::tts::voc_convtr_panel_floats(tw, c.s);
        EXPECT_GT(n, 0);
        panels = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
        ydrela::tts::voc_convtr_make_panels(tw, c.s, (float*)panels->data, 0, ydrela::tts::voc_convtr_panel_blocks(tw));
    }
    ggml_tensor* y = tr ? ydrela::tts::voc_convtr(ctx, tx, tw, tb, c.s, c.L, sin_k, panels, next_k, &act)
                        : ydrela::tts::voc_conv(ctx, tx, tw, tb, c.d, c.L, sin_k,
                                                c.snake_out ? VocSnake{tao, tibo} : VocSnake{}, c.res ? tres : nullptr, next_k,
                                                &act);
    ConvRun r;
    EXPECT_NE(y, nullptr);
    EXPECT_EQ(act != nullptr, c.next);
    if (!y || (c.next && !act)) {
        ggml_free(ctx);
        return r;
    }
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    if (act) ggml_build_forward_expand(gf, act);
    for (int i = 0; i < (twice ? 2 : 1); ++i) {
        if (i == 1) std::memset(y->data, 0, ggml_nbytes(y));
        if (i == 1 && act) std::memset(act->data, 0, ggml_nbytes(act));
        EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, gf, n_threads), GGML_STATUS_SUCCESS);
    }
    EXPECT_EQ(y->ne[0], Tout);
    EXPECT_EQ(y->ne[1], c.Cout);
    r.out.assign((const float*)y->data, (const float*)y->data + (size_t)Tout * c.Cout);
    if (act) {
        EXPECT_EQ(act->ne[0], Tout);
        EXPECT_EQ(act->ne[1], c.Cout);
        r.out.insert(r.out.end(), (const float*)act->data, (const float*)act->data + (size_t)Tout * c.Cout);
    }
    ggml_free(ctx);

    // the reference, from the definitions
    std::vector<double> xs(x.size());
    for (int ci = 0; ci < c.Cin; ++ci)
        for (int t = 0; t < Tx; ++t) {
            const double v = x[(size_t)ci * Tx + t];
            xs[(size_t)ci * Tx + t] = c.snake_in ? snake_ref(v, ai[ci], ibi[ci]) : v;
        }
    auto xin = [&](int ci, int t) { return t < 0 ? 0.0 : xs[(size_t)ci * Tx + t]; };
    r.ref.assign((size_t)Tout * c.Cout, 0.0);
    r.scale.assign(r.ref.size(), 0.0);
    for (int co = 0; co < c.Cout; ++co)
        for (int f = 0; f < Tout; ++f) {
            double sum = 0, mag = 0;
            for (int ci = 0; ci < c.Cin; ++ci) {
                if (tr) {  // output frame f = i * s + r: taps j * s + r of input frames i - j
                    const int i = f / c.s, rr = f % c.s;
                    for (int j = 0; j * c.s + rr < c.K; ++j) {
                        const double v = xin(ci, c.L + i - j) * w[(size_t)(j * c.s + rr) + (size_t)c.K * (co + (size_t)c.Cout * ci)];
                        sum += v, mag += std::fabs(v);
                    }
                } else {
                    for (int k = 0; k < c.K; ++k) {
                        const double v = xin(ci, c.L + f - (c.K - 1 - k) * c.d) * w[(size_t)k + (size_t)c.K * (ci + (size_t)c.Cin * co)];
                        sum += v, mag += std::fabs(v);
                    }
                }
            }
            double v = sum + b[co];
            if (c.snake_out) v = snake_ref((float)v, ao[co], ibo[co]);
            if (c.res) v += res[(size_t)co * Tout + f];
            r.ref[(size_t)co * Tout + f] = v;
            r.scale[(size_t)co * Tout + f] = mag + std::fabs(v) + 1.0;
        }
    if (c.next) add_next_plane(r.ref, r.scale, Tout, an, ibn);
    return r;
}

class VocConv : public testing::TestWithParam<Case> {};

// Single-precision sums of at most 168 products: each output within 1e-6 of the magnitudes it adds
// up (rounding leaves about 1e-7 of them); a wrong tap, channel, frame or constant moves it by
// whole products, 1e-2 and more here.
TEST_P(VocConv, MatchesTheDefinitionAndNoThreadCountChangesABit) {
    const Case& c = GetParam();
    const ConvRun one = run_case(c, 1);
    ASSERT_EQ(one.out.size(), one.ref.size());
    for (size_t i = 0; i < one.out.size(); ++i)
        ASSERT_NEAR(one.out[i], one.ref[i], 1e-6 * one.scale[i]) << "output " << i << " (channel " << i / (size_t)(c.s > 0 ? c.s * c.T : c.T) % c.Cout << ")";
    for (int n : {2, 3, 8}) {
        const ConvRun many = run_case(c, n, n == 3);
        ASSERT_EQ(many.out.size(), one.out.size());
        EXPECT_EQ(std::memcmp(many.out.data(), one.out.data(), one.out.size() * sizeof(float)), 0) << n << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, VocConv, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

struct UnitCase {
    const char* name;
    int Cin, C, Cout, d;
    int T, L;  // at least 128 tiles of up to 64 frames: one node
    bool mid, next, f16;
};

const UnitCase kUnitCases[] = {
    {"dilated_context_both_snakes", 5, 13, 13, 9, 8200, 40, true, true, false},
    {"f16_short_last_tile_wider_output", 4, 7, 25, 3, 8209, 0, true, false, true},
    {"plain_part_context", 6, 12, 12, 1, 8227, 4, false, false, false},
};

struct UnitRun {
    std::vector<float> out, two;     // the unit node; the same through two voc_conv nodes
    std::vector<double> ref, scale;
};

UnitRun run_unit(const UnitCase& c, int n_threads, bool twice = false) {
    const int K = 7, Tx = c.L + c.T;
    Rng rng{(uint32_t)(c.Cin * 31 + c.C * 7 + c.T)};
    auto fill = [&](std::vector<float>& v, float s, bool f16) {
        for (float& e : v) e = f16 ? round_f16(s * rng.next()) : s * rng.next();
    };
    std::vector<float> h((size_t)Tx * c.Cin), w1((size_t)K * c.Cin * c.C), b1(c.C), w2((size_t)c.C * c.Cout), b2(c.Cout),
        res((size_t)c.T * c.Cout), am(c.C), ibm(c.C), an(c.Cout), ibn(c.Cout);
    fill(h, 3.0f, false), fill(w1, 0.3f, c.f16), fill(b1, 0.1f, false), fill(w2, 0.3f, c.f16), fill(b2, 0.1f, false);
    fill(res, 1.0f, false);
    for (int i = 0; i < c.C; ++i) am[i] = 1.0f + 0.5f * rng.next(), ibm[i] = 1.0f + 0.5f * rng.next();
    for (int i = 0; i < c.Cout; ++i) an[i] = 1.0f + 0.5f * rng.next(), ibn[i] = 1.0f + 0.5f * rng.next();

    ggml_init_params p{(size_t)64 << 20, nullptr, false};
    ggml_context* ctx = ggml_init(p);
    auto f32 = [&](const std::vector<float>& v, int64_t n0, int64_t n1 = 1) {
        ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n0, n1);
        std::memcpy(t->data, v.data(), v.size() * 4);
        return t;
    };
    auto weight = [&](const std::vector<float>& v, int64_t k, int64_t n1, int64_t n2) {
        ggml_tensor* t = ggml_new_tensor_3d(ctx, c.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32, k, n1, n2);
        for (size_t i = 0; i < v.size(); ++i) {
            if (c.f16) ((ggml_fp16_t*)t->data)[i] = ggml_fp32_to_fp16(v[i]);
            else ((float*)t->data)[i] = v[i];
        }
        return t;
    };
    ggml_tensor *th = f32(h, Tx, c.Cin), *tw1 = weight(w1, K, c.Cin, c.C), *tb1 = f32(b1, c.C), *tw2 = weight(w2, 1, c.C, c.Cout);
    ggml_tensor *tb2 = f32(b2, c.Cout), *tres = f32(res, c.T, c.Cout);
    const VocSnake mid = c.mid ? VocSnake{f32(am, c.C), f32(ibm, c.C)} : VocSnake{};
    const VocSnake next = c.next ? VocSnake{f32(an, c.Cout), f32(ibn, c.Cout)} : VocSnake{};
    ggml_tensor *act = nullptr, *act2 = nullptr;
    ggml_tensor* y = ydrela::tts::voc_unit(ctx, th, tw1, tb1, c.d, c.L, mid, tw2, tb2, tres, next, &act);
    ggml_tensor* u = ydrela::tts::voc_conv(ctx, th, tw1, tb1, c.d, c.L, {}, mid, nullptr);
    ggml_tensor* y2 = u ? ydrela::tts::voc_conv(ctx, u, tw2, tb2, 1, 0, {}, {}, tres, next, &act2) : nullptr;
    UnitRun r;
    EXPECT_NE(y, nullptr);
    EXPECT_NE(y2, nullptr);
    if (!y || !y2 || (c.next && (!act || !act2))) {
        ggml_free(ctx);
        return r;
    }
    ggml_cgraph* gf = ggml_new_graph(ctx);
    for (ggml_tensor* t : {y, act, y2, act2})
        if (t) ggml_build_forward_expand(gf, t);
    for (int i = 0; i < (twice ? 2 : 1); ++i) {
        if (i == 1) std::memset(y->data, 0, ggml_nbytes(y));
        if (i == 1 && act) std::memset(act->data, 0, ggml_nbytes(act));
        EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, gf, n_threads), GGML_STATUS_SUCCESS);
    }
    const size_t n = (size_t)c.T * c.Cout;
    r.out.assign((const float*)y->data, (const float*)y->data + n);
    r.two.assign((const float*)y2->data, (const float*)y2->data + n);
    if (act) {
        r.out.insert(r.out.end(), (const float*)act->data, (const float*)act->data + n);
        r.two.insert(r.two.end(), (const float*)act2->data, (const float*)act2->data + n);
    }
    ggml_free(ctx);

    // the reference, from the definitions; conv1's output enters conv2 with its error bound
    std::vector<double> uref((size_t)c.T * c.C), uerr(uref.size());
    for (int m = 0; m < c.C; ++m)
        for (int t = 0; t < c.T; ++t) {
            double sum = 0, mag = 0;
            for (int ci = 0; ci < c.Cin; ++ci)
                for (int k = 0; k < K; ++k) {
                    const int f = c.L + t - (K - 1 - k) * c.d;
                    const double v = f < 0 ? 0.0 : (double)h[(size_t)ci * Tx + f] * w1[(size_t)k + (size_t)K * (ci + (size_t)c.Cin * m)];
                    sum += v, mag += std::fabs(v);
                }
            double v = sum + b1[m];
            if (c.mid) v = snake_ref((float)v, am[m], ibm[m]);
            uref[(size_t)m * c.T + t] = v;
            uerr[(size_t)m * c.T + t] = 4 * (mag + std::fabs(v) + 1.0);  // the Snake's slope stays below 4
        }
    for (int co = 0; co < c.Cout; ++co)
        for (int t = 0; t < c.T; ++t) {
            double sum = 0, mag = 0;
            for (int m = 0; m < c.C; ++m) {
                const double wv = w2[(size_t)m + (size_t)c.C * co];
                sum += wv * uref[(size_t)m * c.T + t];
                mag += std::fabs(wv) * (std::fabs(uref[(size_t)m * c.T + t]) + uerr[(size_t)m * c.T + t]);
            }
            const double v = sum + b2[co] + res[(size_t)co * c.T + t];
            r.ref.push_back(v);
            r.scale.push_back(mag + std::fabs(v) + 1.0);
        }
    if (c.next) add_next_plane(r.ref, r.scale, c.T, an, ibn);
    return r;
}

class VocUnit : public testing::TestWithParam<UnitCase> {};

TEST_P(VocUnit, MatchesTheDefinitionAndItsTwoNodesBitForBitAtEveryThreadCount) {
    const UnitCase& c = GetParam();
    const UnitRun one = run_unit(c, 1);
    ASSERT_EQ(one.out.size(), one.ref.size());
    for (size_t i = 0; i < one.out.size(); ++i)
        ASSERT_NEAR(one.out[i], one.ref[i], 1e-6 * one.scale[i]) << "output " << i;
    EXPECT_EQ(std::memcmp(one.out.data(), one.two.data(), one.out.size() * sizeof(float)), 0);
    for (int n : {2, 3, 8}) {
        const UnitRun many = run_unit(c, n, n == 3);
        ASSERT_EQ(many.out.size(), one.out.size());
        EXPECT_EQ(std::memcmp(many.out.data(), one.out.data(), one.out.size() * sizeof(float)), 0) << n << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, VocUnit, testing::ValuesIn(kUnitCases),
                         [](const testing::TestParamInfo<UnitCase>& i) { return std::string(i.param.name); });

}  // namespace

// The upsampling blocks' bias and GELU in one node against 0.5 v (1 + erf(v / sqrt 2)) in double,
// v = x + bias in single precision as the graph adds them: both sides of zero, the tail where
// 1 + erf cancels (kept to its relative precision), values past where the result is 0 or v, a
// row length that is not a whole number of vectors. A wrong constant of the erfc polynomial or of
// the exponential moves results by 1e-4 of themselves and more; rounding leaves a few 1e-7.
TEST(BiasGelu, MatchesTheDefinitionAtEveryThreadCount) {
    const int64_t n0 = 37, rows = 60;
    std::vector<float> x((size_t)(n0 * rows)), b((size_t)n0);
    Rng rng{12345};
    for (size_t i = 0; i < x.size(); ++i) {
        const double f = (double)i / (double)(x.size() - 1);
        x[i] = (float)(-14.0 + 22.0 * f);  // -14 .. 8
    }
    for (float& v : b) v = 0.5f * rng.next();
    x[3] = 0.0f, x[4] = -0.0f, x[5] = 1e-30f, x[6] = -1e-30f, x[7] = 60.0f, x[8] = -60.0f;
    x[9] = INFINITY, x[10] = NAN;
    std::vector<float> first;
    for (int n : {1, 3, 8}) {
        ggml_init_params p{(size_t)16 << 20, nullptr, false};
        ggml_context* ctx = ggml_init(p);
        ggml_tensor* tx = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n0, rows);
        ggml_tensor* tb = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n0);
        std::memcpy(tx->data, x.data(), x.size() * 4);
        std::memcpy(tb->data, b.data(), b.size() * 4);
        ggml_tensor* y = ydrela::tts::bias_gelu(ctx, tx, tb);
        ASSERT_NE(y, nullptr);
        ggml_cgraph* gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, y);
        ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gf, n), GGML_STATUS_SUCCESS);
        const std::vector<float> out((const float*)y->data, (const float*)y->data + x.size());
        ggml_free(ctx);
        if (n > 1) {
            EXPECT_EQ(std::memcmp(out.data(), first.data(), out.size() * sizeof(float)), 0) << n << " threads";
            continue;
        }
        first = out;
        for (size_t i = 0; i < x.size(); ++i) {
            const float v = x[i] + b[i % (size_t)n0];
            if (std::isnan(v)) {
                EXPECT_TRUE(std::isnan(out[i])) << i;
                continue;
            }
            if (std::isinf(v)) {
                EXPECT_EQ(out[i], v > 0 ? v : 0.0f) << i;
                continue;
            }
            if (v < -12.5f) {  // 1e-34 and below, towards the subnormal numbers
                EXPECT_LE(std::fabs(out[i]), 1e-33) << "x " << v;
                continue;
            }
            const double u = (double)v / std::sqrt(2.0);
            const double ref = 0.5 * (double)v * (u < 0 ? std::erfc(-u) : 2.0 - std::erfc(u));
            // u itself is rounded to single precision, which moves erfc(|u|) by up to 2 u^2 times
            // that rounding
            ASSERT_NEAR(out[i], ref, (4e-7 + 2.4e-7 * u * u) * std::fabs(ref)) << "x " << v;
        }
    }
}
