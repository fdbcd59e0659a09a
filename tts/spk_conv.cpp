#include "spk_conv.h"

#include <algorithm>
#include <cstdint>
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
constexpr int kTileFrames = 4;           // frames of one pass (tinyBLAS's row tile)
constexpr int kTileCh = 3;               // channels of one pass
// A job's bytes: the panels of its frame group (up to kGroupBytes), the rest for its channel block's
// kernel panels, which the group's tiles read in turn. Only a tile's panel (or a run of it) needs to
// stay in L1 while the block passes; the kernel streams from L3 once per group, so long groups pay:
// 1 MiB groups measured faster than 256 and 384 KiB ones on every layer of the full-width encoder
// (the attention layer, 4608-value rows, 1.5x at 2 and 6 threads).
constexpr int64_t kGroupBytes = 1048576;
constexpr int64_t kJobBytes = 1228800;
constexpr int64_t kChunk = 1024;  // row elements per pass (a multiple of 32) whose panel stays in L1 (one row: per run)

// ggml takes at most 9 sources: the pieces and the kernel. The bias, a weight that outlives the
// graph, travels as the userdata; the settings go in op_params past ggml's own record.
constexpr int kSettingsAt = 6;
static_assert(sizeof(int32_t) * kSettingsAt >= 3 * sizeof(void*), "op_params record of custom ops");

struct Settings {
    int p, d, n;
    bool relu;
    SpkDot dot;
    int K;          // kernel width (prepared panels are flat)
    bool prepared;  // the kernel source holds panels (else the F16 kernel itself)
};

void put_settings(ggml_tensor* dst, const Settings& s) {
    int32_t* op = dst->op_params + kSettingsAt;
    op[0] = s.p;
    op[1] = s.d;
    op[2] = s.n;
    op[3] = s.relu;
    op[4] = (int32_t)s.dot;
    op[5] = s.K;
    op[6] = s.prepared;
}

Settings get_settings(const ggml_tensor* dst) {
    const int32_t* op = dst->op_params + kSettingsAt;
    return {op[0], op[1], op[2], op[3] != 0, (SpkDot)op[4], op[5], op[6] != 0};
}

inline int64_t slice_of(int64_t e, int64_t np);
// Kernel values stay F16 in the panels: converted to F32 once at load they would double the bytes
// that stream from L2 and L3 for every 4 frames, which costs more than the conversion on the load.
typedef ggml_fp16_t KT;
inline float kval(KT v) { return _cvtsh_ss(v); }

int64_t row_floats(int64_t k) { return (k + 7) & ~(int64_t)7; }
int64_t padded_channels(int64_t oc) { return (oc + kTileCh - 1) / kTileCh * kTileCh; }

// Kernel rows [c_lo, c_hi) (c_lo a multiple of 3) as panels of 3 channels: slice by slice (in the
// order of slice_of) the 3 channels' 8 values, zero past the row and past the channels.
void kernel_panels(const ggml_tensor* k16, int64_t c_lo, int64_t c_hi, KT* dst) {
    const int64_t k = k16->ne[0] * k16->ne[1], ldb = row_floats(k), np = k & ~(int64_t)31;
    std::memset(dst, 0, sizeof(KT) * (size_t)((c_hi - c_lo) * ldb));
    for (int64_t c = c_lo; c < std::min(c_hi, k16->ne[2]); ++c) {
        const ggml_fp16_t* src = (const ggml_fp16_t*)((const char*)k16->data + c * k16->nb[2]);
        KT* panel = dst + (c - c_lo) / kTileCh * kTileCh * ldb + (c - c_lo) % kTileCh * 8;
        for (int64_t e = 0; e < k; e += 8)
            std::memcpy(panel + slice_of(e, np) * kTileCh * 8, src + e, sizeof(KT) * (size_t)std::min<int64_t>(8, k - e));
    }
}



// Both of ggml's products are, per result, 8-lane accumulators each running over its own sequence
// of 8-wide slices of the row: tinyBLAS's one over every slice in order, ggml_vec_dot_f16's four
// (q = 0..3) over the slices at 32i + 8q. Packed input and kernel take the slices of the row's first
// np = k - k % 32 values q-major (slice 32i + 8q at position q * np / 32 + i), the rest in order, so
// each of the one-row product's accumulators reads one contiguous run. Panels interleave their rows
// slice by slice (4 frames, 3 channels), so a pass reads two streams.
inline int64_t slice_of(int64_t e, int64_t np) { return e < np ? (e & 31) / 8 * (np / 32) + e / 32 : e / 8; }

// One pass runs one such accumulator for 4 frames x 3 channels at once (12 accumulators, 3 kernel
// and 1 input register), so each input load feeds 3 FMAs and each kernel load 4; every result keeps
// its own order of additions. Q = 1: n consecutive slices; Q = 4: for i < n the slices i of the 4
// runs L slices apart, in that order (tinyBLAS's natural order over the q-major part).
// acc: 12 vectors [frame * 3 + channel], read unless `first`, written back.
//
// One step is written in assembly: the 12 accumulators, 3 kernel slices and the input slice take all
// 16 registers, and the compiler, left to itself, folds loads into the FMAs or spills accumulators.
// FMA operands commute exactly, so the order of additions is that of the intrinsics.
#define SPK_STEP43(As, Bs)                                                                                    \
    __asm__("vcvtph2ps (%[b]), %%ymm12\n\t"                                                                   \
            "vcvtph2ps 16(%[b]), %%ymm13\n\t"                                                                 \
            "vcvtph2ps 32(%[b]), %%ymm14\n\t"                                                                 \
            "vmovups (%[a]), %%ymm15\n\t"                                                                     \
            "vfmadd231ps %%ymm15, %%ymm12, %[x00]\n\t"                                                        \
            "vfmadd231ps %%ymm15, %%ymm13, %[x01]\n\t"                                                        \
            "vfmadd231ps %%ymm15, %%ymm14, %[x02]\n\t"                                                        \
            "vmovups 32(%[a]), %%ymm15\n\t"                                                                   \
            "vfmadd231ps %%ymm15, %%ymm12, %[x10]\n\t"                                                        \
            "vfmadd231ps %%ymm15, %%ymm13, %[x11]\n\t"                                                        \
            "vfmadd231ps %%ymm15, %%ymm14, %[x12]\n\t"                                                        \
            "vmovups 64(%[a]), %%ymm15\n\t"                                                                   \
            "vfmadd231ps %%ymm15, %%ymm12, %[x20]\n\t"                                                        \
            "vfmadd231ps %%ymm15, %%ymm13, %[x21]\n\t"                                                        \
            "vfmadd231ps %%ymm15, %%ymm14, %[x22]\n\t"                                                        \
            "vmovups 96(%[a]), %%ymm15\n\t"                                                                   \
            "vfmadd231ps %%ymm15, %%ymm12, %[x30]\n\t"                                                        \
            "vfmadd231ps %%ymm15, %%ymm13, %[x31]\n\t"                                                        \
            "vfmadd231ps %%ymm15, %%ymm14, %[x32]\n\t"                                                        \
            : [x00] "+x"(x00), [x01] "+x"(x01), [x02] "+x"(x02), [x10] "+x"(x10), [x11] "+x"(x11),             \
              [x12] "+x"(x12), [x20] "+x"(x20), [x21] "+x"(x21), [x22] "+x"(x22), [x30] "+x"(x30),             \
              [x31] "+x"(x31), [x32] "+x"(x32)                                                                 \
            : [a] "r"(As), [b] "r"(Bs)                                                                        \
            : "xmm12", "xmm13", "xmm14", "xmm15", "memory")

template <int Q>
inline void pass43(const float* A, const KT* B, int64_t L, int64_t n, bool first, __m256* acc) {
    static_assert(sizeof(KT) == 2 && kTileFrames == 4 && kTileCh == 3, "the step's layout");
    __m256 x00, x01, x02, x10, x11, x12, x20, x21, x22, x30, x31, x32;
    if (first) {
        x00 = x01 = x02 = x10 = x11 = x12 = x20 = x21 = x22 = x30 = x31 = x32 = _mm256_setzero_ps();
    } else {
        x00 = acc[0], x01 = acc[1], x02 = acc[2], x10 = acc[3], x11 = acc[4], x12 = acc[5];
        x20 = acc[6], x21 = acc[7], x22 = acc[8], x30 = acc[9], x31 = acc[10], x32 = acc[11];
    }
    constexpr int AS = kTileFrames * 8, BS = kTileCh * 8;  // floats / halves per slice of a panel
    if (Q == 1) {
        for (int64_t j = 0; j < n; ++j) SPK_STEP43(A + j * AS, B + j * BS);
    } else {
        for (int64_t j = 0; j < n; ++j)
            for (int q = 0; q < Q; ++q) SPK_STEP43(A + (q * L + j) * AS, B + (q * L + j) * BS);
    }
    acc[0] = x00, acc[1] = x01, acc[2] = x02, acc[3] = x10, acc[4] = x11, acc[5] = x12;
    acc[6] = x20, acc[7] = x21, acc[8] = x22, acc[9] = x30, acc[10] = x31, acc[11] = x32;
}
#undef SPK_STEP43

// The im2col rows of the frames of tiles [tile_lo, tile_hi) (zero outside the input), one panel of 4
// frames per tile, rounded to F16 as im2col does and kept as F32 so the products read them without
// conversion. Frames past the output only fill the last tile; their results are dropped. Eight row
// elements (one slice) at a time: their 4 frames are read as runs of the input and transposed.
struct Src {
    const float* row;
    int64_t off;  // input frame of output frame 0
    bool repeat;  // a [1, C] piece: its value at every frame
};

void pack_slice(const Src* src, int m, int64_t T, int64_t tile_lo, int64_t tile_hi, float* A, int64_t tile_floats) {
    constexpr int R = kTileFrames;
    bool simple = m == 8, repeats = m == 8 && T > 1;
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (int j = 0; j < m; ++j) {
        simple = simple && !src[j].repeat;
        repeats = repeats && src[j].repeat;
        lo = std::min(lo, src[j].off);
        hi = std::max(hi, src[j].off);
    }
    if (repeats) {  // the same 8 values at every frame inside the input
        alignas(32) float v[8];
        for (int j = 0; j < 8; ++j) v[j] = src[j].row[0];
        const __m256 x = _mm256_cvtph_ps(_mm256_cvtps_ph(_mm256_load_ps(v), _MM_FROUND_TO_NEAREST_INT));
        for (int64_t tile = tile_lo; tile < tile_hi; ++tile, A += tile_floats)
            for (int r = 0; r < R; ++r) {
                const int64_t t0 = tile * R + r;
                if (t0 + lo >= 0 && t0 + hi < T) {
                    _mm256_storeu_ps(A + r * 8, x);
                } else {
                    alignas(32) float xs[8];
                    _mm256_store_ps(xs, x);
                    for (int j = 0; j < 8; ++j) {
                        const int64_t tt = t0 + src[j].off;
                        A[r * 8 + j] = tt >= 0 && tt < T ? xs[j] : 0.0f;
                    }
                }
            }
        return;
    }
    for (int64_t tile = tile_lo; tile < tile_hi; ++tile, A += tile_floats) {
        const int64_t t0 = tile * R;
        if (simple && t0 + lo >= 0 && t0 + hi + R <= T) {
            __m128 v[8];
            for (int j = 0; j < 8; ++j) v[j] = _mm_loadu_ps(src[j].row + t0 + src[j].off);
            _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
            _MM_TRANSPOSE4_PS(v[4], v[5], v[6], v[7]);
            for (int r = 0; r < R; ++r) {
                const __m256 x = _mm256_insertf128_ps(_mm256_castps128_ps256(v[r]), v[4 + r], 1);
                _mm256_storeu_ps(A + r * 8, _mm256_cvtph_ps(_mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT)));
            }
            continue;
        }
        for (int j = 0; j < m; ++j)
            for (int r = 0; r < R; ++r) {
                const int64_t tt = t0 + src[j].off + r;
                const bool repeat = src[j].repeat && T > 1;
                const float v = tt >= 0 && tt < T ? src[j].row[repeat ? 0 : tt] : 0.0f;
                A[r * 8 + j] = _cvtsh_ss(_cvtss_sh(v, _MM_FROUND_TO_NEAREST_INT));
            }
    }
}

void pack_group(ggml_tensor* const* pieces, int n, int64_t T, int K, int p, int d, int64_t tile_lo, int64_t tile_hi,
                int64_t np, int64_t lda, float* A) {
    constexpr int R = kTileFrames;
    const int64_t tile_floats = R * lda;
    // the last slice holds the padding past k, if any
    for (int64_t tile = tile_lo; tile < tile_hi; ++tile)
        std::memset(A + (tile - tile_lo) * tile_floats + (lda / 8 - 1) * (R * 8), 0, sizeof(float) * R * 8);
    Src slice[8];
    int m = 0;
    int64_t e = 0;
    for (int pi = 0; pi < n; ++pi) {
        const ggml_tensor* x = pieces[pi];
        for (int64_t c = 0; c < x->ne[1]; ++c) {
            const float* row = (const float*)((const char*)x->data + c * x->nb[1]);
            for (int ik = 0; ik < K; ++ik, ++e) {
                slice[m++] = {row, (int64_t)ik * d - p, x->ne[0] == 1};
                if (m == 8) {
                    pack_slice(slice, m, T, tile_lo, tile_hi, A + slice_of(e - 7, np) * (R * 8), tile_floats);
                    m = 0;
                }
            }
        }
    }
    if (m > 0) pack_slice(slice, m, T, tile_lo, tile_hi, A + slice_of(e - m, np) * (R * 8), tile_floats);
}


struct Shape {
    int64_t k, lda, OC, OL, T;
    bool blocked;
    int slots;     // accumulators per result: 1 (blocked) or 4 (one row)
    int64_t np;    // k - k % 32: the q-major part of the rows
    int64_t span;  // row elements the vector accumulators cover (one row: the rest is added one by one)
};

// Tile of 4 frames (panel A) x one block of channels (panels at B) for the row elements [i0, i1)
// (i0 a multiple of 32). acc: per channel triple, slots x 12 vectors.
void tile_chunk(const Shape& s, const float* A, const KT* B, int64_t ldb, int64_t triples, int64_t i0, int64_t i1,
                __m256* acc) {
    constexpr int AS = kTileFrames * 8, BS = kTileCh * 8;  // floats per slice of a panel
    const bool first = i0 == 0;
    const int64_t L = s.np / 32, j0 = i0 / 32, n = (std::min(i1, s.np) - i0) / 32;
    if (s.blocked) {
        for (int64_t tc = 0; tc < triples; ++tc, acc += 12) {
            const KT* Bt = B + tc * kTileCh * ldb;
            pass43<4>(A + j0 * AS, Bt + j0 * BS, L, n, first, acc);
            if (i1 == s.k && s.k > s.np) pass43<1>(A + L * 4 * AS, Bt + L * 4 * BS, 0, (s.k - s.np) / 8, false, acc);
        }
        return;
    }
    // One run of the input per q at a time, so that only it needs to stay in L1 across the channels.
    for (int q = 0; q < 4; ++q)
        for (int64_t tc = 0; tc < triples; ++tc)
            pass43<1>(A + (q * L + j0) * AS, B + tc * kTileCh * ldb + (q * L + j0) * BS, 0, n, first,
                      acc + tc * 48 + 12 * q);
}

// The results of one tile: the accumulators' reductions (and the one-row leftovers), bias, relu.
// The four frames of a channel are reduced together: after each accumulator's halves are added, a
// transpose puts the frames in lanes, and the remaining sums are the reductions' own, in their
// order (tinyBLAS: (x0 + x2) + (x1 + x3); ggml_vec_dot_f16's two hadds: (x0 + x1) + (x2 + x3)).
void tile_finish(const Shape& s, const float* A, const KT* B, int64_t ldb, int64_t c_lo, int64_t triples, int64_t t0,
                 const __m256* acc, const float* bias, bool relu, float* out, int64_t ostride) {
    const int R = (int)std::min<int64_t>(s.OL - t0, kTileFrames);
    const __m128 zero = _mm_setzero_ps();
    for (int64_t tc = 0; tc < triples; ++tc, acc += s.slots * 12) {
        for (int j = 0; j < kTileCh; ++j) {
            const int64_t c = c_lo + tc * kTileCh + j;
            if (c >= s.OC) break;
            __m128 t[kTileFrames];
            for (int r = 0; r < kTileFrames; ++r) {
                const int x = r * kTileCh + j;
                __m256 v = acc[x];
                if (!s.blocked)
                    v = _mm256_add_ps(_mm256_add_ps(acc[x], acc[24 + x]), _mm256_add_ps(acc[12 + x], acc[36 + x]));
                t[r] = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
            }
            _MM_TRANSPOSE4_PS(t[0], t[1], t[2], t[3]);
            __m128 y = s.blocked ? _mm_add_ps(_mm_add_ps(t[0], t[2]), _mm_add_ps(t[1], t[3]))
                                 : _mm_add_ps(_mm_add_ps(t[0], t[1]), _mm_add_ps(t[2], t[3]));
            if (!s.blocked && s.k > s.np) {  // the one-row leftovers, one by one in double precision
                alignas(16) float v4[4];
                _mm_store_ps(v4, y);
                const KT* b = B + tc * kTileCh * ldb + j * 8;  // slice e / 8 at b + e / 8 * 24 past np
                for (int r = 0; r < kTileFrames; ++r) {
                    double sum = (double)v4[r];
                    const float* a = A + r * 8;
                    for (int64_t e = s.np; e < s.k; ++e)
                        sum += (double)(a[e / 8 * (kTileFrames * 8) + (e & 7)] * kval(b[e / 8 * (kTileCh * 8) + (e & 7)]));
                    v4[r] = (float)sum;
                }
                y = _mm_load_ps(v4);
            }
            y = _mm_add_ps(y, _mm_set1_ps(bias[c]));
            if (relu) y = _mm_max_ps(y, zero);  // y > 0 ? y : 0, also for NaN and -0
            float* o = out + c * ostride + t0;
            if (R == kTileFrames) {
                _mm_storeu_ps(o, y);
            } else {
                alignas(16) float v4[4];
                _mm_store_ps(v4, y);
                for (int r = 0; r < R; ++r) o[r] = v4[r];
            }
        }
    }
}

void conv_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const Settings st = get_settings(dst);
    ggml_tensor* const* pieces = dst->src;
    const ggml_tensor* w = dst->src[st.n];
    const ggml_tensor* bias = (const ggml_tensor*)userdata;
    const int K = st.K;
    Shape s;
    s.T = 1;
    int64_t C = 0;
    for (int i = 0; i < st.n; ++i) {
        s.T = std::max(s.T, pieces[i]->ne[0]);
        C += pieces[i]->ne[1];
    }
    s.k = C * K;
    s.lda = row_floats(s.k);
    s.OC = dst->ne[1];
    s.OL = dst->ne[0];
    s.blocked = st.dot == SpkDot::blocked || (st.dot == SpkDot::as_ggml && s.k % 8 == 0 && s.OL % 4 == 0);
    s.slots = s.blocked ? 1 : 4;
    s.np = s.k & ~(int64_t)31;
    s.span = s.blocked ? s.k : s.np;
    const int64_t ldb = s.lda;
    // Prepared panels are read in place; else the block's panels are made in the thread's buffer.
    const bool prepared = st.prepared;

    const float* bv = (const float*)bias->data;
    float* out = (float*)dst->data;
    const int64_t ostride = dst->nb[1] / sizeof(float);
    const int64_t tiles = (s.OL + kTileFrames - 1) / kTileFrames;

    // Work: frame groups by channel blocks (kJobBytes together). Each thread takes a
    // contiguous run of (group, block) jobs, group-major, so it packs a group once for all the blocks
    // it computes on it.
    const int64_t OCp = padded_channels(s.OC);
    const int64_t tile_bytes = kTileFrames * s.lda * (int64_t)sizeof(float), row_bytes = ldb * (int64_t)sizeof(KT);
    int64_t group_tiles = std::max<int64_t>(1, kGroupBytes / tile_bytes);
    const int64_t block_ch = std::min(
        OCp, std::max<int64_t>(kTileCh, (kJobBytes - group_tiles * tile_bytes) / row_bytes / kTileCh * kTileCh));
    const int64_t all_triples = OCp / kTileCh;
    const int64_t blocks = (OCp + block_ch - 1) / block_ch;
    // Small groups where the blocks alone would leave threads idle (the narrow Res2Net layers).
    const int64_t want_groups = (4 * (int64_t)nth + blocks - 1) / blocks;
    group_tiles = std::max<int64_t>(1, std::min(group_tiles, (tiles + want_groups - 1) / want_groups));
    const int64_t groups = (tiles + group_tiles - 1) / group_tiles;
    // Tiles and triples are shared out evenly over the groups and blocks, so that the threads' equal
    // counts of jobs are equal work (a short last group cost the other thread a wait).
    const int64_t jobs = groups * blocks;
    const int64_t job_lo = jobs * ith / nth, job_hi = jobs * (ith + 1) / nth;
    if (job_lo >= job_hi) return;

    thread_local std::vector<float> abuf;
    thread_local std::vector<KT> bbuf;
    thread_local std::vector<float> accbuf;  // __m256 vectors, aligned by hand
    const size_t need = (size_t)(group_tiles * kTileFrames * s.lda);
    if (abuf.size() < need) abuf.resize(need);
    if (!prepared && bbuf.size() < (size_t)(block_ch * ldb)) bbuf.resize((size_t)(block_ch * ldb));
    const size_t accs = (size_t)(block_ch / kTileCh * s.slots * 12 * 8 + 8);
    if (accbuf.size() < accs) accbuf.resize(accs);
    float* Abase = abuf.data();
    __m256* acc = (__m256*)(((uintptr_t)accbuf.data() + 31) & ~(uintptr_t)31);

    int64_t packed = -1, converted = -1;
    for (int64_t job = job_lo; job < job_hi; ++job) {
        const int64_t g = job / blocks, blk = job % blocks;
        const int64_t c_lo = all_triples * blk / blocks * kTileCh, c_hi = all_triples * (blk + 1) / blocks * kTileCh;
        const int64_t triples = (c_hi - c_lo) / kTileCh;
        const int64_t tile_lo = tiles * g / groups, tile_hi = tiles * (g + 1) / groups;
        if (packed != g) {
            pack_group(pieces, st.n, s.T, K, st.p, st.d, tile_lo, tile_hi, s.np, s.lda, Abase);
            packed = g;
        }
        const KT* B;
        if (prepared) {
            B = (const KT*)w->data + c_lo * ldb;
        } else {
            if (converted != blk) kernel_panels(w, c_lo, c_hi, bbuf.data());
            converted = blk;
            B = bbuf.data();
        }
        for (int64_t tile = tile_lo; tile < tile_hi; ++tile) {
            const float* A = Abase + (tile - tile_lo) * kTileFrames * s.lda;
            // Long rows in chunks: the chunk of the tile's panel (one row: of each run) stays in L1
            // across the block's channels, the accumulators wait in `acc` between chunks.
            const int64_t span = s.span;
            int64_t i0 = 0;
            do {
                const int64_t chunk = s.blocked ? kChunk : 4 * kChunk;
                const int64_t i1 = span - i0 <= chunk + chunk / 2 ? span : i0 + chunk;
                tile_chunk(s, A, B, ldb, triples, i0, i1, acc);
                i0 = i1;
            } while (i0 < span);
            tile_finish(s, A, B, ldb, c_lo, triples, tile * kTileFrames, acc, bv, st.relu, out, ostride);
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

int64_t spk_conv_panels_size(const ggml_tensor* k16) {
#ifdef SPK_CONV_X86
    if (k16->type != GGML_TYPE_F16 || !ggml_is_contiguous(k16) || k16->ne[3] != 1) return 0;
    return row_floats(k16->ne[0] * k16->ne[1]) * padded_channels(k16->ne[2]);
#else
    (void)k16;
    return 0;
#endif
}

bool spk_conv_panels_fill(const ggml_tensor* k16, ggml_tensor* panels) {
#ifdef SPK_CONV_X86
    const int64_t n = spk_conv_panels_size(k16);
    if (n == 0 || panels->type != GGML_TYPE_F16 || ggml_nelements(panels) != n || !ggml_is_contiguous(panels) ||
        !panels->data)
        return false;
    kernel_panels(k16, 0, padded_channels(k16->ne[2]), (KT*)panels->data);
    return true;
#else
    (void)k16, (void)panels;
    return false;
#endif
}

ggml_tensor* spk_conv_1d(ggml_context* ctx, ggml_tensor* const* pieces, int n_pieces, ggml_tensor* k16,
                         ggml_tensor* bias, int p, int d, bool relu, SpkDot dot, ggml_tensor* panels) {
#ifdef SPK_CONV_X86
    if (n_pieces < 1 || n_pieces > kMaxPieces || p < 0 || d < 1) return nullptr;
    if (k16->type != GGML_TYPE_F16 || !ggml_is_contiguous(k16) || bias->type != GGML_TYPE_F32 ||
        ggml_nelements(bias) != k16->ne[2] || !ggml_is_contiguous(bias) || k16->ne[0] > INT32_MAX)
        return nullptr;
    if (panels && (panels->type != GGML_TYPE_F16 || !ggml_is_contiguous(panels) ||
                   ggml_nelements(panels) != spk_conv_panels_size(k16)))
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
    args[n_pieces] = panels ? panels : k16;
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, OL, k16->ne[2], 1, 1, args, n_pieces + 1, conv_op,
                                    GGML_N_TASKS_MAX, bias);
    put_settings(y, {p, d, n_pieces, relu, dot, (int)k16->ne[0], panels != nullptr});
    return y;
#else
    (void)ctx, (void)pieces, (void)n_pieces, (void)k16, (void)bias, (void)p, (void)d, (void)relu, (void)dot, (void)panels;
    return nullptr;
#endif
}
