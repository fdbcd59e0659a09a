// The code predictor's step node: its products against the product in double precision (F16 and
// F32 weights, one and two rows, row lengths and counts past whole vectors and passes, a part of
// the rows), and the whole step's logits, which no thread count may change. Built at every vector
// width this machine can run (see CMakeLists.txt); the codes against the reference are cp_test's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cp_inference.h"
#include "cp_step.h"
#include "dec_simd.h"
#include "ggml.h"
#include "scoped_env.h"

using namespace ydrela::tts;

namespace {

struct Rng {
    uint32_t s;
    float next() {  // uniform in [-1, 1)
        s ^= s << 13, s ^= s >> 17, s ^= s << 5;
        return (float)(s >> 8) / 8388608.0f - 1.0f;
    }
};

struct ProductCase {
    const char* name;
    int64_t k, rows;
    bool f16;
    int n;
    bool residual;
    int64_t r0, r1;  // the rows asked for
};

const ProductCase kProducts[] = {
    {"query_one_row_f16", 1024, 64, true, 1, false, 0, 64},
    {"output_two_rows_f32_residual", 2048, 36, false, 2, true, 0, 36},
    {"down_full_size_f16_residual", 3072, 20, true, 1, true, 0, 20},
    {"row_length_past_whole_vectors", 1000 + 7, 9, true, 2, false, 0, 9},
    {"rows_past_whole_passes_f32", 96, 11, false, 1, true, 0, 11},
    {"a_part_of_the_rows", 256, 40, true, 2, true, 5, 27},
};

class cp_step_product : public ::testing::TestWithParam<ProductCase> {};

TEST_P(cp_step_product, matches_double_precision) {
    const ProductCase& c = GetParam();
    Rng rng{0x2545f491u ^ (uint32_t)(c.k * 131 + c.rows)};
    std::vector<float> wf((size_t)(c.k * c.rows)), a((size_t)(c.k * c.n)), res((size_t)(c.rows * c.n));
    for (float& v : wf) v = 0.05f * rng.next();
    for (float& v : a) v = 3.0f * rng.next();
    for (float& v : res) v = 2.0f * rng.next();
    std::vector<ggml_fp16_t> wh(wf.size());
    if (c.f16) {
        ggml_fp32_to_fp16_row(wf.data(), wh.data(), (int64_t)wf.size());
        ggml_fp16_to_fp32_row(wh.data(), wf.data(), (int64_t)wf.size());  // the values the kernel sees
    }
    CPRows w;
    w.data = c.f16 ? (const void*)wh.data() : (const void*)wf.data();
    w.f16 = c.f16;
    w.rows = c.rows;
    w.k = c.k;
    w.stride = (size_t)c.k * (c.f16 ? 2 : 4);
    const float sentinel = 12345.0f;
    std::vector<float> out((size_t)(c.rows * c.n), sentinel);
    cp_rows_product(w, c.r0, c.r1, a.data(), c.n, out.data(), c.rows, c.residual ? res.data() : nullptr);

    // Each lane sums about k / V products in order, then log2 V additions join the lanes and one
    // adds the residual: every rounding is at most 2^-24 of a partial sum, which is bounded by the
    // sum of the magnitudes.
    const double steps = (double)c.k / ydrela::tts::simd::V + std::log2((double)ydrela::tts::simd::V) + 2;
    for (int cc = 0; cc < c.n; ++cc) {
        for (int64_t r = 0; r < c.rows; ++r) {
            const float got = out[(size_t)(cc * c.rows + r)];
            if (r < c.r0 || r >= c.r1) {
                EXPECT_EQ(got, sentinel) << "row " << r << " is not the call's";
                continue;
            }
            double exact = c.residual ? res[(size_t)(cc * c.rows + r)] : 0.0, mag = std::fabs(exact);
            for (int64_t i = 0; i < c.k; ++i) {
                const double p = (double)wf[(size_t)(r * c.k + i)] * a[(size_t)(cc * c.k + i)];
                exact += p;
                mag += std::fabs(p);
            }
            EXPECT_LE(std::fabs(got - exact), steps * 0x1p-24 * mag) << "row " << r << " activation row " << cc;
        }
    }
    // A share of the rows gives the very bits of the whole: threads split the rows.
    std::vector<float> whole((size_t)(c.rows * c.n), sentinel);
    cp_rows_product(w, 0, c.rows, a.data(), c.n, whole.data(), c.rows, c.residual ? res.data() : nullptr);
    for (int cc = 0; cc < c.n; ++cc)
        for (int64_t r = c.r0; r < c.r1; ++r)
            EXPECT_EQ(std::memcmp(&whole[(size_t)(cc * c.rows + r)], &out[(size_t)(cc * c.rows + r)], 4), 0) << r;
}

INSTANTIATE_TEST_SUITE_P(cp, cp_step_product, ::testing::ValuesIn(kProducts),
                         [](const ::testing::TestParamInfo<ProductCase>& i) { return std::string(i.param.name); });

std::string fx(const std::string& name) {
    const char* root = std::getenv("YDRELA_FIXTURES");
    return std::string(root ? root : "") + "/cp-v1/" + name;  // version of gen_cp.py
}

// The logits of a frame's first two steps, run with n threads on the fixture's weights.
std::vector<float> two_steps(CPState& cp, const std::vector<float>& x, int threads) {
    std::vector<float> all;
    for (int j = 0; j < 2; ++j) {
        float* logits = nullptr;
        const float* head = cp.heads.data() + (size_t)j * 2048 * 1024;
        EXPECT_TRUE(cp_step_run(cp.step_net, x.data(), j == 0 ? 2 : 1, j == 0 ? 0 : 2, head, true, threads, &logits));
        if (!logits) return {};
        all.insert(all.end(), logits, logits + 2048);
    }
    return all;
}

// Every output is computed by one thread in an order that does not depend on the split, and every
// thread reads the keys and values that thread 0 wrote: any thread count gives the same bits.
TEST(cp_step, thread_count_changes_no_bit) {
    for (const char* keep : {"0", "1"}) {
        SCOPED_TRACE(std::string("YDTTS_CP_KEEP_F16=") + keep);
        ScopedEnv k("YDTTS_CP_KEEP_F16", keep);
        CPState cp;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(cp_load(cp, fx("cp_f16.gguf").c_str(), fx("cp_heads.bin").c_str(), fx("cp_codec_embs.bin").c_str()));
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(cp_prepare_cached(cp));
        ASSERT_NE(cp.step_net, nullptr);
        Rng rng{7};
        std::vector<float> x(2048);
        for (float& v : x) v = rng.next();
        const std::vector<float> one = two_steps(cp, x, 1);
        ASSERT_EQ(one.size(), 4096u);
        for (float v : one) ASSERT_TRUE(std::isfinite(v));
        for (int threads : {2, 3, 4, 7}) {
            const std::vector<float> got = two_steps(cp, x, threads);
            ASSERT_EQ(got.size(), one.size());
            EXPECT_EQ(std::memcmp(got.data(), one.data(), one.size() * 4), 0) << threads << " threads";
        }
        cp_free(cp);
    }
}

}  // namespace
