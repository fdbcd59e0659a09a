// ggml's CPU product of F16 rows with an F32 vector, as our set-up patches it (the vector widened
// once per column instead of once per row, rows fetched ahead): every output against the float64
// definition of the unpatched product, on the shapes that take the new path and on those that do
// not (a row longer than its stack buffer, several columns).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"

namespace {

struct Case {
    const char* name;
    int n;         // row length (ne00)
    int rows;      // rows per matrix (ne01)
    int mats;      // matrices (ne02)
    int bcast;     // vector columns per matrix along the third axis (ne12 = mats * bcast)
    int cols;      // vector columns per matrix (ne11)
    int pad;       // extra elements between rows: rows that are not contiguous
    int threads;
};

std::string case_name(const testing::TestParamInfo<Case>& i) { return i.param.name; }

// xorshift32 in [-1, 1)
struct Rng {
    uint32_t s;
    float next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return (float)((s >> 8) * (1.0 / 8388608.0) - 1.0);
    }
};

class F16Matvec : public testing::TestWithParam<Case> {};

TEST_P(F16Matvec, MatchesTheFloat64Definition) {
    const Case c = GetParam();
    const int row_stride = c.n + c.pad;
    const int ne12 = c.mats * c.bcast;
    ggml_init_params ip = {(size_t)256 << 20, nullptr, false};
    ggml_context* ctx = ggml_init(ip);
    ASSERT_NE(ctx, nullptr);
    // The matrices as a view of a wider tensor when rows are padded.
    ggml_tensor* wide = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, row_stride, c.rows, c.mats);
    ggml_tensor* w = ggml_view_3d(ctx, wide, c.n, c.rows, c.mats, wide->nb[1], wide->nb[2], 0);
    ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.n, c.cols, ne12);
    Rng rng{0x9e3779b9u ^ (uint32_t)(c.n * 131 + c.rows)};
    auto* wd = (ggml_fp16_t*)wide->data;
    for (int64_t i = 0; i < ggml_nelements(wide); ++i) wd[i] = ggml_fp32_to_fp16(rng.next());
    // Magnitudes over a few octaves, as activations have.
    auto* xd = (float*)x->data;
    for (int64_t i = 0; i < ggml_nelements(x); ++i) xd[i] = rng.next() * std::ldexp(1.0f, (int)(i % 7) - 3);

    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gf, c.threads), GGML_STATUS_SUCCESS);

    // The unpatched product's definition: the vector rounded to F16 (ggml's F16 products take
    // their vector in F16), then sum over k of w[k] * x16[k].
    const auto* yd = (const float*)y->data;
    int checked = 0;
    for (int i12 = 0; i12 < ne12; ++i12) {
        const int m = i12 / c.bcast;
        for (int col = 0; col < c.cols; ++col) {
            const float* xc = xd + ((size_t)i12 * c.cols + col) * c.n;
            for (int r = 0; r < c.rows; ++r) {
                const ggml_fp16_t* wr = wd + ((size_t)m * c.rows + r) * row_stride;
                double sum = 0.0, mag = 0.0;
                for (int k = 0; k < c.n; ++k) {
                    const double p = (double)ggml_fp16_to_fp32(wr[k]) * ggml_fp16_to_fp32(ggml_fp32_to_fp16(xc[k]));
                    sum += p;
                    mag += std::fabs(p);
                }
                // Each product is exact in F32 (11-bit by 11-bit significands); the F32 sums
                // round once per addition along at most n / 16 + 8 additions (one lane's chain
                // of fused multiply-adds at the narrowest vector of 4 lanes and 4 accumulators,
                // then the reduction of lanes and accumulators), and once more to float.
                double tol = (c.n / 16.0 + 10.0) * std::ldexp(1.0, -24) * mag;
                // Several columns go to the batched product, which on arm64 keeps the vector in
                // F32: up to half an F16 unit (2^-11 relative) away from the rounded vector.
                if (c.cols > 1) tol += std::ldexp(1.0, -11) * mag;
                const float got = yd[((size_t)i12 * c.cols + col) * c.rows + r];
                ASSERT_LE(std::fabs((double)got - sum), tol)
                    << c.name << ": matrix " << i12 << " column " << col << " row " << r << " got " << got
                    << " want " << sum;
                ++checked;
            }
        }
    }
    EXPECT_EQ(checked, c.rows * c.cols * ne12);
    ggml_free(ctx);
}

const Case kCases[] = {
    // the talker's and code predictor's products: one vector column
    {"width_1024", 1024, 1027, 1, 1, 1, 0, 4},
    {"feed_forward_3072", 3072, 200, 1, 1, 1, 0, 3},
    // a row length that leaves elements after the last whole vector step
    {"row_of_100", 100, 37, 1, 1, 1, 0, 2},
    // attention on one query: key rows shared by two heads, rows apart in the cache
    {"heads_broadcast", 128, 256, 2, 2, 1, 64, 4},
    {"one_thread", 1024, 64, 1, 1, 1, 0, 1},
    // longer than the vector buffer of the new path: the row-by-row product
    {"row_of_9000", 9000, 9, 1, 1, 1, 0, 2},
    // several columns: not a matrix-vector product
    {"three_columns", 512, 70, 1, 1, 3, 0, 2},
};

INSTANTIATE_TEST_SUITE_P(f16_matvec, F16Matvec, testing::ValuesIn(kCases), case_name);

}  // namespace
