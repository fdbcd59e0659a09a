// The decoder's linear node against the product written out in double precision, on the shapes
// where a tiled, blocked product can go wrong: an input that is not a whole number of vectors,
// outputs and frames past whole tiles, frames spread over several cache-sized groups, rows over
// several cache-sized stretches, frames that are not contiguous, a bias or none. Also: the thread
// count changes no bit, and the first frames of a call give the very values of a longer call's
// first frames (a stream's chunks against a whole request).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dec_linear.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

struct Case {
    const char* name;
    int in, out, T;
    bool bias;
    int pad;  // floats between one frame's inputs and the next frame's
};

const Case kCases[] = {
    {"input_not_a_whole_vector", 37, 13, 7, true, 0},
    {"outputs_and_frames_past_whole_tiles", 64, 23, 12, false, 0},
    {"one_output_one_frame", 16, 1, 1, true, 0},
    {"frames_in_several_groups", 256, 12, 70, true, 0},
    {"rows_in_several_stretches", 4100, 37, 11, false, 0},
    {"frames_not_contiguous", 40, 9, 6, true, 3},
    {"pre_transformer_shape", 512, 1024, 25, false, 0},
};

struct Rng {
    uint32_t s;
    float next() {  // uniform in [-1, 1)
        s ^= s << 13, s ^= s >> 17, s ^= s << 5;
        return (float)(s >> 8) / 8388608.0f - 1.0f;
    }
};

// y [out, T] computed by the node over the first T frames with n threads.
std::vector<float> run(const Case& c, const std::vector<float>& w, const std::vector<float>& x, const std::vector<float>& b,
                       int T, int n) {
    ggml_init_params p{(size_t)64 << 20, nullptr, false};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* tw = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.in, c.out);
    std::memcpy(tw->data, w.data(), w.size() * sizeof(float));
    const int64_t stride = c.in + c.pad;
    ggml_tensor* whole = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, stride * c.T);
    std::memcpy(whole->data, x.data(), x.size() * sizeof(float));
    ggml_tensor* tx = ggml_view_2d(ctx, whole, c.in, T, stride * sizeof(float), 0);
    ggml_tensor* tb = nullptr;
    if (c.bias) {
        tb = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.out);
        std::memcpy(tb->data, b.data(), b.size() * sizeof(float));
    }
    ggml_tensor* y = ydrela::tts::dec_linear(ctx, tw, tx, tb);
    std::vector<float> out;
    if (y) {
        ggml_cgraph* gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, y);
        if (ggml_graph_compute_with_ctx(ctx, gf, n) == GGML_STATUS_SUCCESS)
            out.assign((const float*)y->data, (const float*)y->data + (size_t)c.out * T);
    }
    ggml_free(ctx);
    return out;
}

class DecLinear : public testing::TestWithParam<Case> {};

TEST_P(DecLinear, MatchesTheDefinitionAtEveryThreadCountAndForAPrefixOfTheFrames) {
    const Case c = GetParam();
    const int64_t stride = c.in + c.pad;
    std::vector<float> w((size_t)c.in * c.out), x((size_t)(stride * c.T)), b(c.bias ? (size_t)c.out : 0);
    Rng rng{0x9e3779b9u ^ (uint32_t)c.in};
    for (float& v : w) v = rng.next();
    for (float& v : x) v = rng.next();
    for (float& v : b) v = rng.next();
    const std::vector<float> y = run(c, w, x, b, c.T, 1);
    ASSERT_EQ(y.size(), (size_t)c.out * c.T);
    // Lane sums of in / V terms, then a tree of log2 V additions, then the bias: a few units of
    // rounding per term at most, on the sum of the terms' magnitudes.
    const double bound = (c.in / 4.0 + 8.0) * 6e-8;
    for (int t = 0; t < c.T; ++t)
        for (int o = 0; o < c.out; ++o) {
            double s = 0, mag = 0;
            for (int i = 0; i < c.in; ++i) {
                const double term = (double)w[(size_t)o * c.in + i] * x[(size_t)(t * stride + i)];
                s += term;
                mag += std::fabs(term);
            }
            if (c.bias) {
                s += b[o];
                mag += std::fabs(b[o]);
            }
            ASSERT_NEAR(y[(size_t)t * c.out + o], s, bound * mag + 1e-30) << "output " << o << " frame " << t;
        }
    for (int n : {2, 3, 8}) {
        const std::vector<float> yn = run(c, w, x, b, c.T, n);
        ASSERT_EQ(yn.size(), y.size());
        EXPECT_EQ(std::memcmp(yn.data(), y.data(), y.size() * sizeof(float)), 0) << n << " threads";
    }
    const int first = (c.T + 1) / 2;
    const std::vector<float> yp = run(c, w, x, b, first, 3);
    ASSERT_EQ(yp.size(), (size_t)c.out * first);
    EXPECT_EQ(std::memcmp(yp.data(), y.data(), yp.size() * sizeof(float)), 0) << "first " << first << " frames";
}

INSTANTIATE_TEST_SUITE_P(Cases, DecLinear, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Tensors the node cannot take: the caller then keeps ggml's product.
TEST(DecLinear, RefusesWhatItCannotTake) {
    ggml_init_params p{(size_t)4 << 20, nullptr, false};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 8);
    ggml_tensor* w16 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 32, 8);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 5);
    ggml_tensor* x_short = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 31, 5);
    ggml_tensor* x_3d = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 32, 5, 2);
    ggml_tensor* x_strided = ggml_view_2d(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 5), 32, 5, 64 * sizeof(float), 0);
    ggml_tensor* x_t = ggml_transpose(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 5, 32));
    ggml_tensor* b7 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 7);
    ggml_tensor* b8 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    EXPECT_NE(ydrela::tts::dec_linear(ctx, w, x, b8), nullptr);
    EXPECT_NE(ydrela::tts::dec_linear(ctx, w, x_strided, nullptr), nullptr);
    EXPECT_EQ(ydrela::tts::dec_linear(ctx, w16, x, nullptr), nullptr);
    EXPECT_EQ(ydrela::tts::dec_linear(ctx, w, x_short, nullptr), nullptr);
    EXPECT_EQ(ydrela::tts::dec_linear(ctx, w, x_3d, nullptr), nullptr);
    EXPECT_EQ(ydrela::tts::dec_linear(ctx, w, x_t, nullptr), nullptr);
    EXPECT_EQ(ydrela::tts::dec_linear(ctx, w, x, b7), nullptr);
    EXPECT_EQ(ydrela::tts::dec_linear(ctx, nullptr, x, nullptr), nullptr);
    ggml_free(ctx);
}

}  // namespace

namespace {

// o [hd * heads, T] by the attention node over keys and values of n_past + T frames; q holds the
// last T frames' queries.
std::vector<float> attend(const std::vector<float>& q, const std::vector<float>& k, const std::vector<float>& v, int hd,
                          int heads, int T, int n_past, float scale, int n) {
    ggml_init_params p{(size_t)16 << 20, nullptr, false};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* tq = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hd, heads, T);
    ggml_tensor* tk = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hd, heads, n_past + T);
    ggml_tensor* tv = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hd, heads, n_past + T);
    std::memcpy(tq->data, q.data(), ggml_nbytes(tq));
    std::memcpy(tk->data, k.data(), ggml_nbytes(tk));
    std::memcpy(tv->data, v.data(), ggml_nbytes(tv));
    ggml_tensor* o = ydrela::tts::dec_attention(ctx, tq, tk, tv, n_past, scale);
    std::vector<float> out;
    if (o) {
        ggml_cgraph* gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, o);
        if (ggml_graph_compute_with_ctx(ctx, gf, n) == GGML_STATUS_SUCCESS)
            out.assign((const float*)o->data, (const float*)o->data + (size_t)hd * heads * T);
    }
    ggml_free(ctx);
    return out;
}

}  // namespace

// Causal attention against softmax and weighted sum in double; head sizes with and without a
// partial vector; then the later queries alone with the earlier frames given as past keys (a
// stream's chunk) give the very values of the whole call's, at any thread count.
TEST(DecAttention, MatchesTheDefinitionAndAStreamsChunksGiveTheWholeCallsValues) {
    for (const int hd : {64, 20}) {
        const int heads = 3, F = 11;
        const float scale = 1.0f / std::sqrt((float)hd);
        std::vector<float> q((size_t)hd * heads * F), k(q.size()), v(q.size());
        Rng rng{77u + (uint32_t)hd};
        for (float& x : q) x = 3 * rng.next();
        for (float& x : k) x = 3 * rng.next();
        for (float& x : v) x = rng.next();
        const std::vector<float> o = attend(q, k, v, hd, heads, F, 0, scale, 1);
        ASSERT_EQ(o.size(), q.size());
        auto at = [&](const std::vector<float>& a, int d, int h, int f) { return a[((size_t)f * heads + h) * hd + d]; };
        for (int t = 0; t < F; ++t)
            for (int h = 0; h < heads; ++h) {
                std::vector<double> s(t + 1);
                double m = -1e300, sum = 0;
                for (int j = 0; j <= t; ++j) {
                    double dot = 0;
                    for (int d = 0; d < hd; ++d) dot += (double)at(q, d, h, t) * at(k, d, h, j);
                    s[j] = dot * scale;
                    m = std::max(m, s[j]);
                }
                for (double& x : s) sum += (x = std::exp(x - m));
                for (int d = 0; d < hd; ++d) {
                    double ref = 0;
                    for (int j = 0; j <= t; ++j) ref += s[j] / sum * at(v, d, h, j);
                    ASSERT_NEAR(at(o, d, h, t), ref, 2e-6) << "hd " << hd << " head " << h << " query " << t << " value " << d;
                }
            }
        for (const int past : {1, 4}) {
            const int T = F - past;
            const std::vector<float> qt(q.begin() + (size_t)hd * heads * past, q.end());
            for (int n : {1, 2, 3}) {
                const std::vector<float> ot = attend(qt, k, v, hd, heads, T, past, scale, n);
                ASSERT_EQ(ot.size(), qt.size());
                EXPECT_EQ(std::memcmp(ot.data(), o.data() + (size_t)hd * heads * past, ot.size() * sizeof(float)), 0)
                    << "hd " << hd << ", " << past << " frames past, " << n << " threads";
            }
        }
    }
}
