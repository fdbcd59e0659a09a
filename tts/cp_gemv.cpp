#include "cp_gemv.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ggml-cpu.h"

#if defined(__aarch64__) && defined(__ARM_NEON) && !defined(__ARM_FEATURE_FP16_VECTOR_ARITHMETIC) && \
    !defined(__ARM_FEATURE_SVE)
#include <arm_neon.h>
#define CPL_NEON 1
#elif defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define CPL_AVX2 1
#endif

// Every sum below is written out in ggml's order; nothing may be contracted behind our back.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace ydrela::tts {

namespace {

constexpr float kNormEps = 1e-6f;

// ggml_rms_norm then ggml_mul by g: the squares summed in double in index order, the mean rounded
// to float, then one scale and one product per value.
void rms_norm_row(const float* x, const float* g, int64_t k, float* y) {
    double sum = 0.0;
    for (int64_t i = 0; i < k; ++i) sum += (double)(x[i] * x[i]);
    const float mean = (float)(sum / k);
    const float scale = 1.0f / std::sqrt(mean + kNormEps);
    for (int64_t i = 0; i < k; ++i) {
        const float s = x[i] * scale;
        y[i] = s * g[i];
    }
}

#if defined(CPL_AVX2)
#define CPL_TARGET __attribute__((target("avx2,fma,f16c")))

// ggml's 8-lane kernels: vec_dot_f16/_f32 keep four accumulators over steps of 32 values; tinyBLAS
// keeps one accumulator per output over steps of 8. Their horizontal sums differ: both copied.
struct Ops {
    using V = __m256;
    static constexpr int L = 8;
    CPL_TARGET static V zero() { return _mm256_setzero_ps(); }
    CPL_TARGET static V ld(const float* p) { return _mm256_loadu_ps(p); }
    CPL_TARGET static V ld(const ggml_fp16_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)p)); }
    CPL_TARGET static V fma(V acc, V a, V b) { return _mm256_fmadd_ps(a, b, acc); }
    // GGML_F32x8_REDUCE
    CPL_TARGET static float reduce4(V s0, V s1, V s2, V s3) {
        s0 = _mm256_add_ps(s0, s2);
        s1 = _mm256_add_ps(s1, s3);
        s0 = _mm256_add_ps(s0, s1);
        const __m128 t0 = _mm_add_ps(_mm256_castps256_ps128(s0), _mm256_extractf128_ps(s0, 1));
        const __m128 t1 = _mm_hadd_ps(t0, t0);
        return _mm_cvtss_f32(_mm_hadd_ps(t1, t1));
    }
    // tinyBLAS hsum(__m256)
    CPL_TARGET static float hsum(V x) {
        __m128 y = _mm_add_ps(_mm256_extractf128_ps(x, 1), _mm256_castps256_ps128(x));
        y = _mm_add_ps(y, _mm_movehl_ps(y, y));
        y = _mm_add_ss(y, _mm_movehdup_ps(y));
        return _mm_cvtss_f32(y);
    }
};
// tinyBLAS on this build multiplies F16 weights by the activations rounded to F16.
constexpr bool kTinyHalfActivations = true;
#elif defined(CPL_NEON)
#define CPL_TARGET

// ggml's NEON kernels without half-precision arithmetic: vec_dot over steps of 16 values in four
// 4-lane accumulators, tinyBLAS one accumulator per output over steps of 4; both end in vaddvq.
struct Ops {
    using V = float32x4_t;
    static constexpr int L = 4;
    static V zero() { return vdupq_n_f32(0.0f); }
    static V ld(const float* p) { return vld1q_f32(p); }
    static V ld(const ggml_fp16_t* p) { return vcvt_f32_f16(vld1_f16((const __fp16*)p)); }
    static V fma(V acc, V a, V b) { return vfmaq_f32(acc, a, b); }
    static float reduce4(V s0, V s1, V s2, V s3) {
        s0 = vaddq_f32(s0, s2);
        s1 = vaddq_f32(s1, s3);
        s0 = vaddq_f32(s0, s1);
        return vaddvq_f32(s0);
    }
    static float hsum(V x) { return vaddvq_f32(x); }
};
// tinyBLAS takes F16 weights against the F32 activations as they are.
constexpr bool kTinyHalfActivations = false;
#endif

#if defined(CPL_AVX2) || defined(CPL_NEON)

// ggml_vec_dot_f16 / ggml_vec_dot_f32, one weight row after the other as ggml does: the weights
// are then read as one sequential stream, which the hardware prefetcher follows best.
template <typename TW, typename TX>
CPL_TARGET void rows_vec_dot(const char* w, size_t ldw, const TX* x, int64_t k, int64_t r0, int64_t r1, float* out) {
    constexpr int L = Ops::L;
    for (int64_t r = r0; r < r1; ++r) {
        const TW* a = (const TW*)(w + (size_t)r * ldw);
        Ops::V s0 = Ops::zero(), s1 = s0, s2 = s0, s3 = s0;
        for (int64_t i = 0; i < k; i += 4 * L) {
            s0 = Ops::fma(s0, Ops::ld(a + i), Ops::ld(x + i));
            s1 = Ops::fma(s1, Ops::ld(a + i + L), Ops::ld(x + i + L));
            s2 = Ops::fma(s2, Ops::ld(a + i + 2 * L), Ops::ld(x + i + 2 * L));
            s3 = Ops::fma(s3, Ops::ld(a + i + 3 * L), Ops::ld(x + i + 3 * L));
        }
        out[r] = Ops::reduce4(s0, s1, s2, s3);
    }
}

// tinyBLAS's gemm_bloc for two activation columns: one accumulator per output, L values a step.
// Two weight rows at a time; out0/out1 are the two output columns.
template <typename TW, typename TX>
CPL_TARGET void rows_tiny2(const char* w, size_t ldw, const TX* x0, const TX* x1, int64_t k, int64_t r0, int64_t r1,
                           float* out0, float* out1) {
    constexpr int L = Ops::L;
    for (int64_t r = r0; r < r1; r += 2) {
        const TW* a = (const TW*)(w + (size_t)r * ldw);
        const TW* b = (const TW*)(w + (size_t)(r + 1) * ldw);
        Ops::V c00 = Ops::zero(), c01 = c00, c10 = c00, c11 = c00;  // c<row><column>
        for (int64_t l = 0; l < k; l += L) {
            const Ops::V va = Ops::ld(a + l), vb = Ops::ld(b + l), v0 = Ops::ld(x0 + l), v1 = Ops::ld(x1 + l);
            c00 = Ops::fma(c00, va, v0);
            c01 = Ops::fma(c01, va, v1);
            c10 = Ops::fma(c10, vb, v0);
            c11 = Ops::fma(c11, vb, v1);
        }
        out0[r] = Ops::hsum(c00);
        out1[r] = Ops::hsum(c01);
        out0[r + 1] = Ops::hsum(c10);
        out1[r + 1] = Ops::hsum(c11);
    }
}

struct LinearKind {
    bool norm;
    bool residual;
};
const LinearKind kKinds[4] = {{false, false}, {true, false}, {false, true}, {true, true}};

// Each thread prepares the activation rows itself (normed, and rounded to F16 where ggml rounds
// them) and computes its own run of output rows: no barrier inside the node.
void linear_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const auto* kind = (const LinearKind*)userdata;
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    const ggml_tensor* g = kind->norm ? dst->src[2] : nullptr;
    const ggml_tensor* res = kind->residual ? dst->src[kind->norm ? 3 : 2] : nullptr;
    const int64_t k = w->ne[0], m = w->ne[1], n = x->ne[1];

    const int64_t blocks = m / 4;
    const int64_t r0 = 4 * (blocks * ith / nth), r1 = 4 * (blocks * (ith + 1) / nth);
    if (r1 <= r0) return;

    thread_local std::vector<float> normed;
    thread_local std::vector<ggml_fp16_t> halves;
    const float* h = (const float*)x->data;
    if (g) {
        normed.resize((size_t)k * n);
        for (int64_t c = 0; c < n; ++c)
            rms_norm_row((const float*)((const char*)x->data + c * x->nb[1]), (const float*)g->data, k,
                         normed.data() + c * k);
        h = normed.data();
    }
    float* out = (float*)dst->data;
    const size_t ldo = dst->nb[1] / sizeof(float);
    const char* wd = (const char*)w->data;
    const size_t ldw = w->nb[1];

    if (w->type == GGML_TYPE_F16) {
        const bool half_x = n == 1 || kTinyHalfActivations;
        const ggml_fp16_t* hh = nullptr;
        if (half_x) {
            halves.resize((size_t)k * n);
            ggml_cpu_fp32_to_fp16(h, halves.data(), k * n);
            hh = halves.data();
        }
        if (n == 1) {
            rows_vec_dot<ggml_fp16_t>(wd, ldw, hh, k, r0, r1, out);
        } else if (half_x) {
            rows_tiny2<ggml_fp16_t>(wd, ldw, hh, hh + k, k, r0, r1, out, out + ldo);
        } else {
            rows_tiny2<ggml_fp16_t>(wd, ldw, h, h + k, k, r0, r1, out, out + ldo);
        }
    } else {
#if defined(CPL_NEON)
        // tinyBLAS wants four columns or more for F32 here: two go through vec_dot, column by column.
        for (int64_t c = 0; c < n; ++c) rows_vec_dot<float>(wd, ldw, h + c * k, k, r0, r1, out + c * ldo);
#else
        if (n == 1) rows_vec_dot<float>(wd, ldw, h, k, r0, r1, out);
        else rows_tiny2<float>(wd, ldw, h, h + k, k, r0, r1, out, out + ldo);
#endif
    }

    if (res) {
        for (int64_t c = 0; c < n; ++c) {
            const float* rr = (const float*)((const char*)res->data + c * res->nb[1]);
            float* o = out + c * ldo;
            for (int64_t i = r0; i < r1; ++i) o[i] = rr[i] + o[i];
        }
    }
}

#endif  // CPL_AVX2 || CPL_NEON

#if defined(CPL_AVX2)
// clang's __builtin_cpu_supports knows no "f16c": ask CPUID leaf 1 (ECX bit 29) directly.
bool cpu_has_f16c() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) && ((c >> 29) & 1u);
}
#endif

}  // namespace

bool cp_linear_available() {
#if defined(CPL_AVX2)
    static const bool ok = ggml_cpu_has_avx2() && ggml_cpu_has_fma() && ggml_cpu_has_f16c() &&
                           !ggml_cpu_has_avx512() && ggml_cpu_has_llamafile() && __builtin_cpu_supports("avx2") &&
                           __builtin_cpu_supports("fma") && cpu_has_f16c();
    return ok;
#elif defined(CPL_NEON)
    static const bool ok = ggml_cpu_has_neon() && ggml_cpu_has_arm_fma() && !ggml_cpu_has_fp16_va() &&
                           !ggml_cpu_has_sve() && ggml_cpu_has_llamafile();
    return ok;
#else
    return false;
#endif
}

bool cp_linear_fits(const ggml_tensor* w, const ggml_tensor* x) {
    if (!w || !x) return false;
    if (w->type != GGML_TYPE_F16 && w->type != GGML_TYPE_F32) return false;
    if (w->nb[0] != ggml_type_size(w->type) || w->ne[2] != 1 || w->ne[3] != 1) return false;
    if (w->ne[0] % 32 != 0 || w->ne[1] % 4 != 0 || w->ne[1] == 0) return false;
    return x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && x->ne[0] == w->ne[0] && (x->ne[1] == 1 || x->ne[1] == 2) &&
           x->ne[2] == 1 && x->ne[3] == 1;
}

ggml_tensor* cp_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* norm, ggml_tensor* residual) {
#if defined(CPL_AVX2) || defined(CPL_NEON)
    ggml_tensor* args[4] = {w, x, nullptr, nullptr};
    int n_args = 2;
    if (norm) args[n_args++] = norm;
    if (residual) args[n_args++] = residual;
    const LinearKind* kind = &kKinds[(norm ? 1 : 0) + (residual ? 2 : 0)];
    return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], 1, 1, args, n_args, linear_node, GGML_N_TASKS_MAX,
                          (void*)kind);
#else
    // Never reached: cp_linear_available() is false on such builds.
    ggml_tensor* y = ggml_mul_mat(ctx, w, norm ? ggml_mul(ctx, ggml_rms_norm(ctx, x, kNormEps), norm) : x);
    return residual ? ggml_add(ctx, residual, y) : y;
#endif
}

}  // namespace ydrela::tts
