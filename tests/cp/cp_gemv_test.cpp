// The cp_linear node against ggml's own rms_norm, mul, mul_mat and add on random data: every
// output bit, for both weight types, one and two rows, with and without the folded norm and
// residual, at several thread counts (uneven splits included).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "cp_gemv.h"
#include "ggml-cpu.h"
#include "ggml.h"

using namespace ydrela::tts;

namespace {

struct Case {
    int64_t k, m;
    ggml_type type;
    int64_t n;
    bool norm, residual;
};

void fill(ggml_tensor* t, std::mt19937& rng, float scale) {
    std::normal_distribution<float> nd(0.0f, scale);
    std::vector<float> v(ggml_nelements(t));
    for (float& f : v) f = nd(rng);
    if (t->type == GGML_TYPE_F16) ggml_fp32_to_fp16_row(v.data(), (ggml_fp16_t*)t->data, (int64_t)v.size());
    else std::memcpy(t->data, v.data(), v.size() * sizeof(float));
}

// Output of a one-node-output graph, computed with `threads` threads.
std::vector<float> run(ggml_context* ctx, ggml_tensor* y, int threads) {
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, gf, threads), GGML_STATUS_SUCCESS);
    const float* p = (const float*)y->data;
    return std::vector<float>(p, p + ggml_nelements(y));
}

}  // namespace

TEST(cp_gemv, one_row_products_are_ggml_bits) {
    if (!cp_linear_available()) GTEST_SKIP() << "ggml's CPU kernels on this build are not the ones cp_linear mirrors";
    // The code predictor's row lengths (1024 into query-key-value and gate-up, 2048 into the
    // output, 3072 into the full-size down projection) over fewer rows, and small odd ones; row
    // counts not a multiple of the thread count's blocks give uneven splits.
    const int64_t shapes[][2] = {{1024, 260}, {2048, 68}, {3072, 36}, {96, 12}, {32, 4}, {64, 36}};
    std::vector<Case> cases;
    for (const auto& s : shapes)
        for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_F32})
            for (int64_t n : {1, 2})
                for (int fold = 0; fold < 4; ++fold) cases.push_back({s[0], s[1], type, n, (fold & 1) != 0, (fold & 2) != 0});

    std::mt19937 rng(20261217);
    for (const Case& c : cases) {
        ggml_init_params p = {};
        p.mem_size = (size_t)c.k * c.m * 4 + (size_t)(c.k + c.m) * c.n * 64 + 64 * ggml_tensor_overhead() +
                     4 * ggml_graph_overhead() + (16u << 20);
        ggml_context* ctx = ggml_init(p);
        ASSERT_NE(ctx, nullptr);
        ggml_tensor* w = ggml_new_tensor_2d(ctx, c.type, c.k, c.m);
        ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.k, c.n);
        ggml_tensor* g = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.k);
        ggml_tensor* r = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.m, c.n);
        fill(w, rng, 0.05f);
        fill(x, rng, 3.0f);
        fill(g, rng, 1.0f);
        fill(r, rng, 2.0f);
        ASSERT_TRUE(cp_linear_fits(w, x));

        ggml_tensor* h = c.norm ? ggml_mul(ctx, ggml_rms_norm(ctx, x, 1e-6f), g) : x;
        ggml_tensor* want = ggml_mul_mat(ctx, w, h);
        if (c.residual) want = ggml_add(ctx, r, want);
        ggml_tensor* got = cp_linear(ctx, w, x, c.norm ? g : nullptr, c.residual ? r : nullptr);

        for (int threads : {1, 2, 3, 4}) {
            const std::vector<float> a = run(ctx, want, threads), b = run(ctx, got, threads);
            ASSERT_EQ(a.size(), b.size());
            size_t diff = 0;
            for (size_t i = 0; i < a.size(); ++i) diff += std::memcmp(&a[i], &b[i], sizeof(float)) != 0;
            EXPECT_EQ(diff, 0u) << "k=" << c.k << " m=" << c.m << " " << ggml_type_name(c.type) << " rows=" << c.n
                                << " norm=" << c.norm << " residual=" << c.residual << " threads=" << threads;
        }
        ggml_free(ctx);
    }
}
