#include "spk_conv.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ggml.h"

// The kernels below mirror what the ggml build runs on an x86 machine with AVX2, FMA and F16C but
// without AVX-512: tinyBLAS<8, __m256> and ggml_vec_dot_f16 over __m256 (4 accumulators of 8).
// AVX-512 and arm64 builds of ggml use other widths and reductions, so there the encoder keeps
// ggml's own ops.
#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__) && !defined(__AVX512F__)
#define SPK_CONV_X86 1
#include <immintrin.h>
#endif

namespace {

#ifdef SPK_CONV_X86

constexpr int kMaxPieces = 8;
constexpr int kTileFrames = 4;      // tinyBLAS's row tile
constexpr int64_t kPackFloats = 32768;    // packed input rows of one frame group (128 KiB)
constexpr int64_t kKernelHalves = 98304;  // kernel rows of one channel block (192 KiB)
constexpr int64_t kRowChunk = 2048;       // row elements per pass of the one-row product (a multiple of 32)

// ggml takes at most 9 sources: the pieces and the kernel. The bias, a weight that outlives the
// graph, travels as the userdata; the settings go in op_params past ggml's own record.
constexpr int kSettingsAt = 10;
static_assert(sizeof(int32_t) * kSettingsAt >= 3 * sizeof(void*), "op_params record of custom ops");

struct Settings {
    int p, d, n;
    bool relu;
    SpkDot dot;
};

void put_settings(ggml_tensor* dst, const Settings& s) {
    int32_t* op = dst->op_params + kSettingsAt;
    op[0] = s.p;
    op[1] = s.d;
    op[2] = s.n;
    op[3] = s.relu;
    op[4] = (int32_t)s.dot;
}

Settings get_settings(const ggml_tensor* dst) {
    const int32_t* op = dst->op_params + kSettingsAt;
    return {op[0], op[1], op[2], op[3] != 0, (SpkDot)op[4]};
}

// tinyBLAS's hsum(__m256).
inline float hsum_blocked(__m256 x) {
    __m128 s = _mm_add_ps(_mm256_extractf128_ps(x, 1), _mm256_castps256_ps128(x));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

inline __m256 load_f16x8(const uint16_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)p)); }

// tinyBLAS's gemm_bloc<4, C>: one accumulator of 8 lanes per result, k a multiple of 8.
template <int C>
void blocked_tile(const float* A, int64_t lda, const uint16_t* B, int64_t ldb, int64_t k, float out[][kTileFrames]) {
    __m256 acc[C][kTileFrames];
    for (int j = 0; j < C; ++j)
        for (int i = 0; i < kTileFrames; ++i) acc[j][i] = _mm256_setzero_ps();
    for (int64_t l = 0; l < k; l += 8) {
        __m256 b[C];
        for (int j = 0; j < C; ++j) b[j] = load_f16x8(B + j * ldb + l);
        for (int i = 0; i < kTileFrames; ++i) {
            const __m256 a = _mm256_loadu_ps(A + i * lda + l);
            for (int j = 0; j < C; ++j) acc[j][i] = _mm256_fmadd_ps(a, b[j], acc[j][i]);
        }
    }
    for (int j = 0; j < C; ++j)
        for (int i = 0; i < kTileFrames; ++i) out[j][i] = hsum_blocked(acc[j][i]);
}

// ggml_vec_dot_f16 for R frames and one channel: per result four accumulators over steps of 32,
// their reduction, then the leftovers added one by one in double precision. R frames share each
// kernel load. Long rows run in chunks [i0, i1) with the accumulators parked in `park` between
// them, so a chunk of the packed rows stays in L1 across the channels; the last chunk (i1 == k)
// reduces.
template <int R>
void one_row_tile(const float* A, int64_t lda, const uint16_t* b, int64_t k, int64_t i0, int64_t i1, float* park,
                  float* out) {
    const int64_t np = k & ~(int64_t)31;
    __m256 acc[R][4];
    for (int r = 0; r < R; ++r)
        for (int q = 0; q < 4; ++q) acc[r][q] = i0 == 0 ? _mm256_setzero_ps() : _mm256_loadu_ps(park + 8 * (r * 4 + q));
    for (int64_t i = i0; i < std::min(i1, np); i += 32)
        for (int q = 0; q < 4; ++q) {
            const __m256 bv = load_f16x8(b + i + 8 * q);
            for (int r = 0; r < R; ++r) acc[r][q] = _mm256_fmadd_ps(_mm256_loadu_ps(A + r * lda + i + 8 * q), bv, acc[r][q]);
        }
    if (i1 < k) {
        for (int r = 0; r < R; ++r)
            for (int q = 0; q < 4; ++q) _mm256_storeu_ps(park + 8 * (r * 4 + q), acc[r][q]);
        return;
    }
    for (int r = 0; r < R; ++r) {
        __m256* x = acc[r];
        x[0] = _mm256_add_ps(x[0], x[2]);
        x[1] = _mm256_add_ps(x[1], x[3]);
        x[0] = _mm256_add_ps(x[0], x[1]);
        const __m128 t0 = _mm_add_ps(_mm256_castps256_ps128(x[0]), _mm256_extractf128_ps(x[0], 1));
        const __m128 t1 = _mm_hadd_ps(t0, t0);
        double s = (double)_mm_cvtss_f32(_mm_hadd_ps(t1, t1));
        const float* a = A + r * lda;
        for (int64_t e = np; e < k; ++e) s += (double)(a[e] * _cvtsh_ss(b[e]));
        out[r] = (float)s;
    }
}

// The im2col rows of frames t0 .. t0+R-1 (zero outside the input), rounded to F16 as im2col does
// and kept as F32 so the products read them without conversion.
void pack_rows(ggml_tensor* const* pieces, int n, int64_t T, int K, int p, int d, int64_t t0, int R, float* A,
               int64_t lda) {
    int64_t e = 0;
    alignas(16) float v4[4];
    for (int pi = 0; pi < n; ++pi) {
        const ggml_tensor* x = pieces[pi];
        const bool repeat = x->ne[0] == 1 && T > 1;
        for (int64_t c = 0; c < x->ne[1]; ++c) {
            const float* src = (const float*)((const char*)x->data + c * x->nb[1]);
            for (int ik = 0; ik < K; ++ik, ++e) {
                const int64_t base = t0 - p + (int64_t)ik * d;
                if (!repeat && base >= 0 && base + 4 <= T) {
                    _mm_store_ps(v4, _mm_cvtph_ps(_mm_cvtps_ph(_mm_loadu_ps(src + base), _MM_FROUND_TO_NEAREST_INT)));
                    for (int r = 0; r < R; ++r) A[r * lda + e] = v4[r];
                } else {
                    for (int r = 0; r < R; ++r) {
                        const int64_t tt = base + r;
                        const float v = tt >= 0 && tt < T ? src[repeat ? 0 : tt] : 0.0f;
                        A[r * lda + e] = _cvtsh_ss(_cvtss_sh(v, _MM_FROUND_TO_NEAREST_INT));
                    }
                }
            }
        }
    }
}

inline float finish(float v, float b, bool relu) {
    const float y = v + b;
    return relu ? (y > 0.0f ? y : 0.0f) : y;
}

void conv_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const Settings s = get_settings(dst);
    ggml_tensor* const* pieces = dst->src;
    const ggml_tensor* w = dst->src[s.n];
    const ggml_tensor* bias = (const ggml_tensor*)userdata;
    const int K = (int)w->ne[0];
    const int64_t k = w->ne[0] * w->ne[1], OC = w->ne[2], OL = dst->ne[0];
    int64_t T = 1;
    for (int i = 0; i < s.n; ++i) T = pieces[i]->ne[0] > T ? pieces[i]->ne[0] : T;
    const bool blocked = s.dot == SpkDot::blocked || (s.dot == SpkDot::as_ggml && k % 8 == 0 && OL % 4 == 0);

    const uint16_t* W = (const uint16_t*)w->data;
    const int64_t ldb = w->nb[2] / sizeof(uint16_t);
    const float* bv = (const float*)bias->data;
    float* out = (float*)dst->data;
    const int64_t ostride = dst->nb[1] / sizeof(float);

    // Frames packed at once: tinyBLAS's 4-row tile, or 3 rows for the one-row product (3 x 4
    // accumulators fill the 16 registers with the kernel and input loads).
    const int tf = blocked ? kTileFrames : 3;
    const int64_t lda = (k + 7) & ~(int64_t)7;
    const int64_t tiles = (OL + tf - 1) / tf;

    // Work: frame groups (their packed rows within kPackFloats) by channel blocks (their kernel rows
    // within kKernelHalves, so they stay in L2 while the group's tiles pass). Each thread takes a
    // contiguous run of (group, block) jobs, group-major, so it packs a group once for all the blocks
    // it computes on it.
    const int64_t block_ch = std::max<int64_t>(3, kKernelHalves / k / 3 * 3);
    const int64_t blocks = (OC + block_ch - 1) / block_ch;
    // Small groups where the blocks alone would leave threads idle (the narrow Res2Net layers).
    const int64_t want_groups = (4 * (int64_t)nth + blocks - 1) / blocks;
    const int64_t group_tiles = std::max<int64_t>(
        1, std::min(kPackFloats / (tf * lda), (tiles + want_groups - 1) / want_groups));
    const int64_t groups = (tiles + group_tiles - 1) / group_tiles;
    const int64_t jobs = groups * blocks;
    const int64_t job_lo = jobs * ith / nth, job_hi = jobs * (ith + 1) / nth;
    if (job_lo >= job_hi) return;

    thread_local std::vector<float> abuf;
    const size_t need = (size_t)(group_tiles * tf * lda);
    if (abuf.size() < need) abuf.resize(need);
    float* Abase = abuf.data();

    int64_t packed = -1;
    for (int64_t job = job_lo; job < job_hi; ++job) {
        const int64_t g = job / blocks;
        const int64_t c_lo = (job % blocks) * block_ch, c_hi = std::min(c_lo + block_ch, OC);
        const int64_t tile_lo = g * group_tiles, tile_hi = std::min(tile_lo + group_tiles, tiles);
        if (packed != g) {
            for (int64_t tile = tile_lo; tile < tile_hi; ++tile) {
                const int64_t t0 = tile * tf;
                pack_rows(pieces, s.n, T, K, s.p, s.d, t0, (int)std::min<int64_t>(OL - t0, tf), Abase + (tile - tile_lo) * tf * lda, lda);
            }
            packed = g;
        }
        for (int64_t tile = tile_lo; tile < tile_hi; ++tile) {
            const int64_t t0 = tile * tf;
            const int R = (int)std::min<int64_t>(OL - t0, tf);
            const float* A = Abase + (tile - tile_lo) * tf * lda;
            int64_t c = c_lo;
            if (blocked) {
                float res[3][kTileFrames];
                for (; c + 3 <= c_hi; c += 3) {
                    blocked_tile<3>(A, lda, W + c * ldb, ldb, k, res);
                    for (int j = 0; j < 3; ++j)
                        for (int r = 0; r < R; ++r) out[(c + j) * ostride + t0 + r] = finish(res[j][r], bv[c + j], s.relu);
                }
                for (; c < c_hi; ++c) {
                    blocked_tile<1>(A, lda, W + c * ldb, ldb, k, res);
                    for (int r = 0; r < R; ++r) out[c * ostride + t0 + r] = finish(res[0][r], bv[c], s.relu);
                }
            } else {
                // park: 3 x 4 accumulators per channel, and 4 for each of up to 2 leftover frames
                thread_local std::vector<float> park;
                const bool passes = k > kRowChunk + 31;
                if (passes && (int64_t)park.size() < block_ch * 20 * 8) park.resize(block_ch * 20 * 8);
                float res[3];
                for (int64_t i0 = 0; i0 < k; i0 += kRowChunk) {
                    const int64_t i1 = !passes || k - i0 <= kRowChunk + 31 ? k : i0 + kRowChunk;
                    for (c = c_lo; c < c_hi; ++c) {
                        const uint16_t* b = W + c * ldb;
                        float* pk = passes ? park.data() + (c - c_lo) * 20 * 8 : nullptr;
                        int r = 0;
                        for (; r + 3 <= R; r += 3) {
                            one_row_tile<3>(A + r * lda, lda, b, k, i0, i1, pk ? pk + r / 3 * 12 * 8 : nullptr, res);
                            if (i1 == k)
                                for (int j = 0; j < 3; ++j) out[c * ostride + t0 + r + j] = finish(res[j], bv[c], s.relu);
                        }
                        for (int left = 0; r < R; ++r, ++left) {
                            one_row_tile<1>(A + r * lda, lda, b, k, i0, i1, pk ? pk + (12 + 4 * left) * 8 : nullptr, res);
                            if (i1 == k) out[c * ostride + t0 + r] = finish(res[0], bv[c], s.relu);
                        }
                    }
                    if (i1 == k) break;
                }
            }
        }
    }
}

#endif  // SPK_CONV_X86

}  // namespace

bool spk_conv_supported() {
#ifdef SPK_CONV_X86
    return true;
#else
    return false;
#endif
}

ggml_tensor* spk_conv_1d(ggml_context* ctx, ggml_tensor* const* pieces, int n_pieces, ggml_tensor* k16,
                         ggml_tensor* bias, int p, int d, bool relu, SpkDot dot) {
#ifdef SPK_CONV_X86
    if (n_pieces < 1 || n_pieces > kMaxPieces || p < 0 || d < 1) return nullptr;
    if (k16->type != GGML_TYPE_F16 || !ggml_is_contiguous(k16) || bias->type != GGML_TYPE_F32 ||
        ggml_nelements(bias) != k16->ne[2] || !ggml_is_contiguous(bias))
        return nullptr;
    int64_t T = 1, C = 0;
    for (int i = 0; i < n_pieces; ++i) {
        if (pieces[i]->type != GGML_TYPE_F32 || pieces[i]->nb[0] != sizeof(float)) return nullptr;
        T = pieces[i]->ne[0] > T ? pieces[i]->ne[0] : T;
        C += pieces[i]->ne[1];
    }
    for (int i = 0; i < n_pieces; ++i)
        if (pieces[i]->ne[0] != T && pieces[i]->ne[0] != 1) return nullptr;
    if (C != k16->ne[1]) return nullptr;
    const int64_t OL = T + 2 * (int64_t)p - (int64_t)d * (k16->ne[0] - 1);
    if (OL < 1) return nullptr;
    if (dot == SpkDot::blocked && (C * k16->ne[0] % 8 != 0 || OL % 4 != 0)) return nullptr;
    ggml_tensor* args[kMaxPieces + 1];
    for (int i = 0; i < n_pieces; ++i) args[i] = pieces[i];
    args[n_pieces] = k16;
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, OL, k16->ne[2], 1, 1, args, n_pieces + 1, conv_op,
                                    GGML_N_TASKS_MAX, bias);
    put_settings(y, {p, d, n_pieces, relu, dot});
    return y;
#else
    (void)ctx, (void)pieces, (void)n_pieces, (void)k16, (void)bias, (void)p, (void)d, (void)relu, (void)dot;
    return nullptr;
#endif
}
