#pragma once
// The decoder's CPU nodes' vectors: V single-precision lanes (AVX-512, AVX2 with FMA, NEON, or
// plain C++ vectors of 4), with the few operations the nodes need. Every node includes the same
// definitions, so that one build rounds alike wherever a value is computed.
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__AVX512F__) || (defined(__AVX2__) && defined(__FMA__))
#include <immintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace ydrela {
namespace tts {
namespace simd {

#if defined(__AVX512F__)
#define YD_SIMD_LANES 16
#elif defined(__AVX2__) && defined(__FMA__)
#define YD_SIMD_LANES 8
#else
#define YD_SIMD_LANES 4
#endif
constexpr int V = YD_SIMD_LANES;

typedef float vf __attribute__((vector_size(4 * V)));
typedef int32_t vi __attribute__((vector_size(4 * V)));

// One half-precision value as single precision (exact): subnormals, infinities and NaN included.
inline float half_to_float(uint16_t h) {
    const uint32_t sign = (uint32_t)(h & 0x8000) << 16;
    const uint32_t exp = (h >> 10) & 0x1f, man = h & 0x3ff;
    uint32_t bits;
    if (exp == 0x1f) {
        bits = sign | 0x7f800000u | (man << 13);
    } else if (exp != 0) {
        bits = sign | ((exp + 112) << 23) | (man << 13);
    } else if (man == 0) {
        bits = sign;
    } else {
        // subnormal: man x 2^-24, exact in single precision
        const float f = (float)man * 5.9604644775390625e-8f;
        std::memcpy(&bits, &f, 4);
        bits |= sign;
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

inline vf vload(const float* p) {
    vf v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void vstore(float* p, vf v) { std::memcpy(p, &v, sizeof v); }
inline vf vset(float s) {
#if defined(__AVX512F__)
    return (vf)_mm512_set1_ps(s);
#elif defined(__AVX2__) && defined(__FMA__)
    return (vf)_mm256_set1_ps(s);
#elif defined(__aarch64__) && defined(__ARM_NEON)
    return (vf)vdupq_n_f32(s);
#else
    vf v;
    for (int i = 0; i < V; ++i) v[i] = s;
    return v;
#endif
}
// V half-precision values widened to single precision (exact).
inline vf vload_half(const uint16_t* p) {
#if defined(__AVX512F__)
    // the unmasked form trips GCC 12's uninitialised-value warning inside its own header
    return (vf)_mm512_maskz_cvtph_ps((__mmask16)0xffff, _mm256_loadu_si256((const __m256i*)p));
#elif defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
    return (vf)_mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)p));
#elif defined(__aarch64__) && defined(__ARM_NEON)
    return (vf)vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(p)));
#else
    vf v;
    for (int i = 0; i < V; ++i) v[i] = half_to_float(p[i]);
    return v;
#endif
}

// c + a * b, rounded once.
inline vf vfma(vf a, vf b, vf c) {
#if defined(__AVX512F__)
    return (vf)_mm512_fmadd_ps((__m512)a, (__m512)b, (__m512)c);
#elif defined(__AVX2__) && defined(__FMA__)
    return (vf)_mm256_fmadd_ps((__m256)a, (__m256)b, (__m256)c);
#elif defined(__aarch64__) && defined(__ARM_NEON)
    return (vf)vfmaq_f32((float32x4_t)c, (float32x4_t)a, (float32x4_t)b);
#else
    vf r;
    for (int i = 0; i < V; ++i) r[i] = std::fma(a[i], b[i], c[i]);
    return r;
#endif
}

// Every lane of a comparison's result set.
inline bool all_set(vi m) {
#if defined(__AVX512F__)
    return _mm512_cmpeq_epi32_mask((__m512i)m, _mm512_set1_epi32(-1)) == 0xffff;
#elif defined(__AVX2__) && defined(__FMA__)
    return _mm256_movemask_ps((__m256)m) == 0xff;
#elif defined(__aarch64__) && defined(__ARM_NEON)
    return vminvq_u32((uint32x4_t)m) != 0;
#else
    int all = -1;
    for (int i = 0; i < V; ++i) all &= m[i];
    return all != 0;
#endif
}

// The sum of the lanes by halves: lane i + lane i + V/2, and so on down to one value; the same
// order for every vector.
inline float hsum(vf v) {
    typedef float h4 __attribute__((vector_size(16)));
#if YD_SIMD_LANES == 16
    typedef float h8 __attribute__((vector_size(32)));
    const h8 e = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7) +
                 __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
    const h4 q = __builtin_shufflevector(e, e, 0, 1, 2, 3) + __builtin_shufflevector(e, e, 4, 5, 6, 7);
#elif YD_SIMD_LANES == 8
    const h4 q = __builtin_shufflevector(v, v, 0, 1, 2, 3) + __builtin_shufflevector(v, v, 4, 5, 6, 7);
#else
    const h4 q = v;
#endif
    const float a = q[0] + q[2], b = q[1] + q[3];
    return a + b;
}

// e^a for a <= 0: a = k ln2 + r with ln2 in two parts, e^r by its classic single-precision
// polynomial on [-ln2/2, ln2/2], then 2^k into the exponent; below e^-87, 0.
inline vf exp_neg(vf a) {
    const vf k = (a * vset(1.44269504f) + vset(12582912.0f)) - vset(12582912.0f);
    vf r = a - k * vset(0.693359375f);
    r = r - k * vset(-2.12194440e-4f);
    vf p = vset(1.9875691500e-4f);
    p = p * r + vset(1.3981999507e-3f);
    p = p * r + vset(8.3334519073e-3f);
    p = p * r + vset(4.1665795894e-2f);
    p = p * r + vset(1.6666665459e-1f);
    p = p * r + vset(5.0000001201e-1f);
    p = p * r * r + r + vset(1.0f);
    const vi e = (vi)__builtin_convertvector(k, vi) + 127;
    const vi ok = a >= vset(-87.0f);
    const vf two_k = (vf)(e << 23);
    return ok ? p * two_k : vf{};
}

// Keeps a loaded vector in a register: without it the compiler folds the load into every
// multiply-add that uses it, one load per multiply-add, and the load ports become the limit.
inline void in_register(vf& v) {
#if defined(__x86_64__)
    __asm__("" : "+v"(v));
#elif defined(__aarch64__)
    __asm__("" : "+w"(v));
#else
    (void)v;
#endif
}

}  // namespace simd
}  // namespace tts
}  // namespace ydrela
