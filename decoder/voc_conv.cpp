#include "voc_conv.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "ggml.h"

#include "dec_simd.h"

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

namespace ydrela {
namespace tts {

namespace {

using namespace simd;

// Register tile: TM vectors of V frames by TN output channels, TM x TN accumulators (one vector of
// frames when the output has no more than V: a short chunk of a stream would waste half the
// arithmetic). Every width runs the same arithmetic per output; only the speed differs. With
// AVX-512, 3 x 8 ran the whole vocoder about a tenth faster than 2 x 12 here (fewer weight rows per
// tile for the first-level cache to hold beside the input), and 4 x 6 another 1-2% at 2 threads
// (equal at 4 and 8), once the transposed convolutions wrote whole lines.
#if defined(__AVX512F__)
constexpr int TM = 4, TN = 6;
#else
constexpr int TM = 2, TN = 6;
#endif

// sin(x)^2. |x| <= 4096: x - j * pi/2 with pi/2 in three parts (the first two exact in j times
// them), then sin or cos of the rest on [-pi/4, pi/4] by their classic single-precision
// polynomials, chosen by the parity of j; the sign of either does not survive the square. Other
// lanes (larger, infinite, NaN) take the C library's sinf one by one, so a value's result never
// depends on the lanes next to it.
inline vf sin_sq(vf x) {
    const vf magic = vset(12582912.0f);  // 1.5 * 2^23: adding it rounds to an integer in the low bits
    const vf q = x * vset(0.636619772f) + magic;
    const vf j = q - magic;
    vf r = x - j * vset(1.5703125f);
    r = r - j * vset(4.837512969970703e-4f);
    r = r - j * vset(7.549790126404332e-8f);
    const vf z = r * r;
    const vf s = ((vset(-1.9515295891e-4f) * z + vset(8.3321608736e-3f)) * z + vset(-1.6666654611e-1f)) * z * r + r;
    const vf c = ((vset(2.443315711809948e-5f) * z + vset(-1.388731625493765e-3f)) * z + vset(4.166664568298827e-2f)) * z * z -
                 vset(0.5f) * z + vset(1.0f);
    const vi odd = ((vi)q & 1) != 0;
    vf v = odd ? c : s;
    v = v * v;
    const vf ax = (vf)((vi)x & 0x7fffffff);
    const vi ok = ax <= vset(4096.0f);
    if (!all_set(ok))
        for (int i = 0; i < V; ++i)
            if (!ok[i]) {
                const float t = std::sin(x[i]);
                v[i] = t * t;
            }
    return v;
}

// y = x + inv_b * sin(a_eff * x)^2, in the order the graph's operations take.
inline vf snake(vf x, vf a, vf ib) {
    const vf t1 = x * a;
    const vf t3 = sin_sq(t1);
    const vf t4 = t3 * ib;
    return x + t4;
}

constexpr int kSettingsAt = 6;  // op_params past ggml's own record of a custom operation
enum : int32_t { kSnakeOut = 2, kResidual = 4, kTransposed = 8, kPanels = 16, kNext = 32 };
// A residual unit in one node when its output has at least this many tiles: 4 runs of a single
// tile for each of 8 threads. From 32 instead of 128, the 384-channel units of a 25-frame call
// became single nodes: 3-4% off the whole decoder at 2 threads, the same at 4 and 8.
constexpr int64_t kUnitMinTiles = 32;
// op_params[kSettingsAt + 2]: the job counter the threads share (zero when the graph is built).
constexpr int kCounterAt = kSettingsAt + 3;

// Tiles per job at most: a block's rearranged weights serve that many tiles.
constexpr int64_t kMaxChunkTiles = 32;
// Input of a run of tiles when the blocks are the inner loop: inside a core's second-level cache.
// From 128 KiB, the 96-channel units and the last transposed convolution took 4-8% less at 2
// threads (longer runs per job), the whole decoder 2-3% less at 8, the same at 4.
constexpr int64_t kChunkInputBytes = 256 << 10;
// A transposed convolution's panels of one block, every phase: at most this to take a tile's phases in turn.
constexpr int64_t kStagedPanelBytes = 256 << 10;

// A convolution as the tiles see it. A transposed convolution of stride s is s convolutions over
// the input frames, one per phase r (output frames i * s + r): phase r's tap k (of m = ceil(K / s))
// reads input frame i - (m - 1 - k) with the kernel's tap (m - 1 - k) * s + r.
struct Conv {
    int K = 0, d = 0, P = 0;  // taps the tiles run, dilation, input frames a tile's taps span beyond it
    int s = 1, Kw = 0;        // output stride; the weight's own kernel width
    bool transposed = false;
    int64_t pad = 0;          // zero frames in front: P less the frames of context the input brings
    int64_t T = 0, Tx = 0;    // output frames (in input frames for a transposed one), input frames
    int64_t Cin = 0, Cout = 0;
    const float* x = nullptr;
    int64_t xs = 0;  // row stride, floats
    const ggml_tensor* W = nullptr;
    const float* rows = nullptr;     // F32 weights of a convolution, read in place: one row per output channel
    int64_t row_len = 0;             // Cin * K
    const float* panels = nullptr;   // every block's panels, made at load (transposed convolutions)
    int tm = TM;                     // vectors of frames per tile
    int64_t tile = (int64_t)TM * V;  // frames per tile
    const float* bias = nullptr;
    const float *ao = nullptr, *ibo = nullptr;
    const float* res = nullptr;
    int64_t rs = 0;
    float* y = nullptr;
    int64_t ys = 0;
    const float *an = nullptr, *ibn = nullptr;  // the next layer's Snake, written beside y into ya
    float* ya = nullptr;
    int64_t xo = 0, yo = 0;  // frames before x's and y's first column (a run held by one thread)
    // A transposed convolution's phases of one tile, each [TN][tile] with its bias added, before
    // they are interleaved into whole output lines (null: each phase stores its own frames).
    float* stage = nullptr;
};

// The part of a convolution its weights and input fix: W and bias over x [L + T, Cin] into Cout
// channels, stride sd (transposed) or dilation sd.
Conv conv_base(const ggml_tensor* x, const ggml_tensor* W, const ggml_tensor* bias, bool transposed, int sd, int64_t L,
               int64_t Cout) {
    Conv c;
    c.W = W;
    c.Kw = (int)W->ne[0];
    c.transposed = transposed;
    if (c.transposed) {
        c.s = sd;
        c.d = 1;
        c.K = (c.Kw + c.s - 1) / c.s;
        c.P = c.K - 1;
    } else {
        c.d = sd;
        c.K = c.Kw;
        c.P = (c.K - 1) * c.d;
    }
    c.Tx = x->ne[0];
    c.T = c.Tx - L;
    c.pad = c.P - L;
    c.Cin = x->ne[1];
    c.Cout = Cout;
    c.x = (const float*)x->data;
    c.xs = (int64_t)(x->nb[1] / sizeof(float));
    c.bias = (const float*)bias->data;
    if (!c.transposed && W->type == GGML_TYPE_F32) {
        c.rows = (const float*)W->data;
        c.row_len = c.Cin * c.K;
    }
    if (c.T <= V) c.tm = 1, c.tile = V;
    return c;
}

// The node's output, and its second plane when the node writes the next layer's Snake (whose
// constants are the sources from i on).
void set_output(Conv& c, const ggml_tensor* dst, int32_t flags, int& i) {
    c.y = (float*)dst->data;
    c.ys = (int64_t)(dst->nb[1] / sizeof(float));
    if (flags & kNext) {
        c.an = (const float*)dst->src[i++]->data;
        c.ibn = (const float*)dst->src[i++]->data;
        c.ya = (float*)((char*)dst->data + dst->nb[2]);
    }
}

Conv conv_of(const ggml_tensor* dst) {
    const int32_t* op = dst->op_params + kSettingsAt;
    const int32_t flags = op[1];
    Conv c = conv_base(dst->src[0], dst->src[1], dst->src[2], (flags & kTransposed) != 0, op[0], op[2], dst->ne[1]);
    int i = 3;
    if (flags & kPanels) c.panels = (const float*)dst->src[i++]->data;
    if (flags & kSnakeOut) {
        c.ao = (const float*)dst->src[i++]->data;
        c.ibo = (const float*)dst->src[i++]->data;
    }
    if (flags & kResidual) {
        c.res = (const float*)dst->src[i]->data;
        c.rs = (int64_t)(dst->src[i++]->nb[1] / sizeof(float));
    }
    set_output(c, dst, flags, i);
    return c;
}

inline float weight_at(const ggml_tensor* W, int64_t i0, int64_t i1, int64_t i2) {
    const char* p = (const char*)W->data + i0 * W->nb[0] + i1 * W->nb[1] + i2 * W->nb[2];
    return W->type == GGML_TYPE_F32 ? *(const float*)p : ggml_fp16_to_fp32(*(const ggml_fp16_t*)p);
}

// Output channels co0 .. co0 + TN - 1 (zero past Cout) of phase r as one panel: for each input
// channel and tap in order, their TN weights side by side, so that a tile reads one stream.
void make_panel(const Conv& c, int64_t co0, int r, float* panel) {
    const int64_t n = std::min<int64_t>(TN, c.Cout - co0), R = c.Cin * c.K;
    if (n < TN) std::memset(panel, 0, sizeof(float) * (size_t)(R * TN));
    if (c.transposed) {  // W [Kw, Cout, Cin]
        for (int64_t ci = 0; ci < c.Cin; ++ci)
            for (int k = 0; k < c.K; ++k) {
                const int64_t kk = (int64_t)(c.K - 1 - k) * c.s + r;
                float* o = panel + (ci * c.K + k) * TN;
                for (int64_t j = 0; j < n; ++j) o[j] = kk < c.Kw ? weight_at(c.W, kk, co0 + j, ci) : 0.0f;
            }
        return;
    }
    for (int64_t j = 0; j < n; ++j) {  // W [K, Cin, Cout], contiguous: one row per output channel
        const char* row = (const char*)c.W->data + (co0 + j) * c.W->nb[2];
        if (c.W->type == GGML_TYPE_F32) {
            const float* w = (const float*)row;
            for (int64_t e = 0; e < R; ++e) panel[e * TN + j] = w[e];
        } else {
            const ggml_fp16_t* w = (const ggml_fp16_t*)row;
            for (int64_t e = 0; e < R; ++e) panel[e * TN + j] = ggml_fp16_to_fp32(w[e]);
        }
    }
}

// Input frames f0 - pad .. f0 - pad + Lw - 1 of every input channel, zero outside the input, into
// rows of Lw floats (Lw a multiple of V).
void pack_window(const Conv& c, int64_t f0, int64_t Lw, float* win) {
    for (int64_t ci = 0; ci < c.Cin; ++ci) {
        const float* xr = c.x + ci * c.xs;
        float* w = win + ci * Lw;
        for (int64_t j = 0; j < Lw; j += V) {
            const int64_t t = f0 - c.pad + j;
            vf v;
            if (t >= 0 && t + V <= c.Tx) {
                v = vload(xr + t);
            } else {
                v = vf{};
                for (int l = 0; l < V; ++l)
                    if (t + l >= 0 && t + l < c.Tx) v[l] = xr[t + l];
            }
            vstore(w + j, v);
        }
    }
}

// One tile: TMX vectors of frames (input rows at src, stride floats apart, frame 0 of the tile at
// src[0] for tap 0) by TN output channels. Their weights come from a panel (TN side by side for each
// input channel and tap) or, ROWS, from the weight's own rows, rs floats apart: the same values in
// the same order. Sums run over the input channels, then the taps.
template <int KK, int TMX, bool ROWS>
void tile_kernel(const float* src, int64_t stride, const float* w, int64_t rs, int Kr, int d, int64_t Cin,
                 vf (&acc)[TM][TN]) {
    const int K = KK > 0 ? KK : Kr;
#pragma GCC unroll 4
    for (int m = 0; m < TMX; ++m)
#pragma GCC unroll 16
        for (int n = 0; n < TN; ++n) acc[m][n] = vf{};
    const float* p = w;
    for (int64_t ci = 0; ci < Cin; ++ci, src += stride) {
        for (int k = 0; k < K; ++k, p += ROWS ? 1 : TN) {
            vf xv[TMX];
#pragma GCC unroll 4
            for (int m = 0; m < TMX; ++m) xv[m] = vload(src + k * d + m * V);
#pragma GCC unroll 16
            for (int n = 0; n < TN; ++n) {
                const vf b = vset(ROWS ? p[n * rs] : p[n]);
#pragma GCC unroll 4
                for (int m = 0; m < TMX; ++m) acc[m][n] = vfma(xv[m], b, acc[m][n]);
            }
        }
    }
}

// Bias, then the output Snake or the residual, and the store of the frames inside the output
// (every s-th frame from r for a phase of a transposed convolution).
void finish(const Conv& c, int64_t t0, int64_t co0, int r, const vf (&acc)[TM][TN]) {
    const int64_t nco = std::min<int64_t>(TN, c.Cout - co0);
    for (int64_t n = 0; n < nco; ++n) {
        const int64_t co = co0 + n;
        const vf b = vset(c.bias[co]);
        for (int m = 0; m < c.tm; ++m) {
            const int64_t tm = t0 + m * V;
            if (tm >= c.T) break;
            const int64_t lanes = std::min<int64_t>(V, c.T - tm);
            vf v = acc[m][n] + b;
            if (c.stage) {
                vstore(c.stage + ((int64_t)r * TN + n) * c.tile + m * V, v);
                continue;
            }
            if (c.transposed) {
                float* o = c.y + co * c.ys + tm * c.s + r;
                for (int64_t l = 0; l < lanes; ++l) o[l * c.s] = v[l];
                if (c.an) {
                    const vf a = snake(v, vset(c.an[co]), vset(c.ibn[co]));
                    o = c.ya + co * c.ys + tm * c.s + r;
                    for (int64_t l = 0; l < lanes; ++l) o[l * c.s] = a[l];
                }
                continue;
            }
            if (c.ao) v = snake(v, vset(c.ao[co]), vset(c.ibo[co]));
            // whole vectors without a call: a 1-tap tile is short enough for a copy call to show
            if (c.res) {
                vf rv = vf{};
                if (lanes == V) rv = vload(c.res + co * c.rs + tm);
                else std::memcpy(&rv, c.res + co * c.rs + tm, sizeof(float) * (size_t)lanes);
                v = rv + v;
            }
            float* o = c.y + co * c.ys + (tm - c.yo);
            if (lanes == V) vstore(o, v);
            else std::memcpy(o, &v, sizeof(float) * (size_t)lanes);
            if (!c.an) continue;
            const vf a = snake(v, vset(c.an[co]), vset(c.ibn[co]));
            if (lanes == V) vstore(c.ya + co * c.ys + tm, a);
            else std::memcpy(c.ya + co * c.ys + tm, &a, sizeof(float) * (size_t)lanes);
        }
    }
}

#if defined(__AVX512F__)
// Where output lane j of vector q of a phase-interleaved run of V input frames comes from, for
// strides 2 .. V: phase (V * q + j) % s, input frame (V * q + j) / s.
struct Interleave {
    int s = 0;
    __m512i idx[V][V];
    __mmask16 mask[V][V];
    explicit Interleave(int st) : s(st) {
        for (int q = 0; q < s; ++q)
            for (int r = 0; r < s; ++r) {
                alignas(64) int32_t ix[V] = {};
                __mmask16 mk = 0;
                for (int j = 0; j < V; ++j) {
                    const int g = V * q + j;
                    if (g % s != r) continue;
                    ix[j] = g / s;
                    mk = (__mmask16)(mk | (1u << j));
                }
                idx[q][r] = _mm512_load_si512(ix);
                mask[q][r] = mk;
            }
    }
};
#endif

// A tile's staged phases into the output: frame (t0 + i) * s + r of channel co0 + n is phase r's
// frame i. Whole vectors of frames are interleaved in registers where the instructions allow, so
// that every output line is written whole; the values are those the phases would store themselves.
void flush_stage(const Conv& c, int64_t t0, int64_t co0) {
    const int64_t nco = std::min<int64_t>(TN, c.Cout - co0);
    const int s = c.s;
#if defined(__AVX512F__)
    thread_local std::vector<std::unique_ptr<Interleave>> tables;
    Interleave* it = nullptr;
    if (s <= V) {
        if (tables.size() <= (size_t)s) tables.resize((size_t)s + 1);
        if (!tables[(size_t)s]) tables[(size_t)s] = std::make_unique<Interleave>(s);
        it = tables[(size_t)s].get();
    }
#endif
    for (int64_t n = 0; n < nco; ++n) {
        const int64_t co = co0 + n;
        const vf an = c.an ? vset(c.an[co]) : vf{}, ibn = c.an ? vset(c.ibn[co]) : vf{};
        for (int m = 0; m < c.tm; ++m) {
            const int64_t tm = t0 + m * V;
            if (tm >= c.T) break;
            const int64_t lanes = std::min<int64_t>(V, c.T - tm);
            float* o = c.y + co * c.ys + tm * s;
            float* oa = c.an ? c.ya + co * c.ys + tm * s : nullptr;
            const float* ph = c.stage + n * c.tile + m * V;  // phase r at ph + r * TN * tile
#if defined(__AVX512F__)
            if (it && lanes == V) {
                __m512 P[V];
                for (int r = 0; r < s; ++r) P[r] = _mm512_loadu_ps(ph + (int64_t)r * TN * c.tile);
                for (int q = 0; q < s; ++q) {
                    __m512 v = _mm512_setzero_ps();
                    for (int r = 0; r < s; ++r) v = _mm512_mask_permutexvar_ps(v, it->mask[q][r], it->idx[q][r], P[r]);
                    vstore(o + q * V, (vf)v);
                    if (oa) vstore(oa + q * V, snake((vf)v, an, ibn));
                }
                continue;
            }
#endif
            // one vector at a time through a copy: the Snake sees the values as above
            for (int64_t g0 = 0; g0 < lanes * s; g0 += V) {
                const int64_t cnt = std::min<int64_t>(V, lanes * s - g0);
                vf v = vf{};
                for (int64_t l = 0; l < cnt; ++l) {
                    const int64_t g = g0 + l;
                    v[l] = ph[(g % s) * TN * c.tile + g / s];
                }
                std::memcpy(o + g0, &v, sizeof(float) * (size_t)cnt);
                if (!oa) continue;
                const vf a = snake(v, an, ibn);
                std::memcpy(oa + g0, &a, sizeof(float) * (size_t)cnt);
            }
        }
    }
}

template <int KK, int TMX>
void run_tile_k(const Conv& c, const float* src, int64_t stride, const float* w, bool rows, vf (&acc)[TM][TN]) {
    if (rows) tile_kernel<KK, TMX, true>(src, stride, w, c.row_len, c.K, c.d, c.Cin, acc);
    else tile_kernel<KK, TMX, false>(src, stride, w, 0, c.K, c.d, c.Cin, acc);
}

template <int TMX>
void run_tile_m(const Conv& c, const float* src, int64_t stride, const float* w, bool rows, vf (&acc)[TM][TN]) {
    if (c.K == 7) run_tile_k<7, TMX>(c, src, stride, w, rows, acc);
    else if (c.K == 1) run_tile_k<1, TMX>(c, src, stride, w, rows, acc);
    else if (c.K == 2) run_tile_k<2, TMX>(c, src, stride, w, rows, acc);
    else run_tile_k<0, TMX>(c, src, stride, w, rows, acc);
}

// w: the block's panel, or its first weight row when rows is set.
void run_tile(const Conv& c, const float* src, int64_t stride, const float* w, bool rows, int64_t t0, int64_t co0, int r) {
    vf acc[TM][TN];
    // a last tile short of frames computes only the vectors that hold some (finish stores no other)
    const int64_t nv = std::min<int64_t>(c.tm, (c.T - t0 + V - 1) / V);
    if (nv == 1) run_tile_m<1>(c, src, stride, w, rows, acc);
    else if (TM > 2 && nv == 2) run_tile_m<(TM > 2 ? 2 : TM)>(c, src, stride, w, rows, acc);
    else if (TM > 3 && nv == 3) run_tile_m<(TM > 3 ? 3 : TM)>(c, src, stride, w, rows, acc);
    else run_tile_m<TM>(c, src, stride, w, rows, acc);
    finish(c, t0, co0, r, acc);
}

int64_t round_up(int64_t n, int64_t m) { return (n + m - 1) / m * m; }

// Jobs are (block of TN output channels, run of frame tiles), every phase of a transposed
// convolution inside, in that order. Threads claim
// them one at a time from a shared counter, so a thread slowed by other work takes fewer. A block's
// weights are read from the rows of an F32 convolution's weight in place, or from panels made at
// load; otherwise a thread rearranges them once for the run of jobs it takes on the block. Tiles
// whose taps all fall inside the input read it in place; the first and last ones read a copy with
// the zero frames.
void run_block(const Conv& c, int64_t blk, int64_t r, int64_t tile_lo, int64_t tile_hi, int64_t tiles, int64_t head,
               int64_t Lw, bool short_tail, std::vector<float>& panel, std::vector<float>& win,
               std::vector<bool>& packed, int64_t& have);

void conv_op(ggml_tensor* dst, int ith, int nth, void*) {
    (void)ith;
    const Conv c = conv_of(dst);
    const int64_t tiles = (c.T + c.tile - 1) / c.tile, blocks = (c.Cout + TN - 1) / TN;
    // Weights read in place or made at load can be taken in any order. When the input outweighs
    // them (the narrow layers, hundreds of thousands of frames), the blocks are the inner loop:
    // a run of tiles' input, sized to stay in the core's cache, serves every block before the
    // next is read, where block by block the whole input would come from memory once per block.
    const bool blocks_inner = (c.rows || c.panels) && c.Cin * c.Tx > c.Cout * c.Cin * c.K * c.s;
    int64_t chunk_tiles = kMaxChunkTiles;
    if (blocks_inner)
        while (chunk_tiles > 1 && c.Cin * chunk_tiles * c.tile * (int64_t)sizeof(float) > kChunkInputBytes) chunk_tiles /= 2;
    // short inputs on few blocks: shorter runs, so that the threads share the work finely
    while (chunk_tiles > 1 && ((tiles + chunk_tiles - 1) / chunk_tiles) * blocks < 8 * nth) chunk_tiles /= 2;
    const int64_t chunks = (tiles + chunk_tiles - 1) / chunk_tiles;
    // With the blocks inner, a job takes a run of tiles through a group of blocks, all of them when
    // there are runs enough for every thread: threads then read different runs of the input at
    // once instead of all waiting on the same one.
    int64_t per_job = 1;
    if (blocks_inner) {
        const int64_t want = std::min<int64_t>(blocks, (8 * nth + chunks - 1) / chunks);
        per_job = (blocks + want - 1) / want;
    }
    const int64_t groups = (blocks + per_job - 1) / per_job, jobs = chunks * groups;

    thread_local std::vector<float> panel, win;
    // Tiles that see zero frames: the first `head` ones and the last one. Each thread copies each of
    // them once per call, whatever the number of blocks it computes them for.
    const int64_t Lw = round_up(c.tile + c.P, V), head = std::min<int64_t>(tiles, (c.pad + c.tile - 1) / c.tile);
    const bool short_tail = c.T % c.tile != 0;
    if (win.size() < (size_t)((head + 1) * c.Cin * Lw)) win.resize((size_t)((head + 1) * c.Cin * Lw));
    std::vector<bool> packed((size_t)head + 1, false);

    // With its panels made at load, a transposed convolution stages a tile's phases (each phase
    // alone would store one frame in s, lane by lane), where a block's panels of every phase stay
    // in the core's second-level cache from one tile to the next.
    const bool staged = c.transposed && c.panels && c.s * c.Cin * c.K * TN * (int64_t)sizeof(float) <= kStagedPanelBytes;
    thread_local std::vector<float> stage;
    Conv cs = c;
    if (staged) {
        if (stage.size() < (size_t)(c.s * TN * c.tile)) stage.resize((size_t)(c.s * TN * c.tile));
        cs.stage = stage.data();
    }

    int32_t* counter = dst->op_params + kCounterAt;
    int64_t have = -1;
    for (;;) {
        const int64_t job = __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
        if (job >= jobs) {
            // every thread ends on exactly one claim past the end: the last of them makes the
            // counter ready for another computation of the graph
            if (job == jobs + nth - 1) __atomic_store_n(counter, 0, __ATOMIC_RELAXED);
            break;
        }
        int64_t ch, b_lo, b_hi;
        if (blocks_inner) {
            const int64_t g = job % groups;
            ch = job / groups;
            b_lo = g * per_job, b_hi = std::min(blocks, b_lo + per_job);
        } else {
            ch = job % chunks, b_lo = job / chunks, b_hi = b_lo + 1;
        }
        // every phase of a transposed convolution in the same job: the phases interleave their
        // frames, so that a line of the output is written by one thread only
        const int64_t t_lo = ch * chunk_tiles, t_hi = std::min(tiles, t_lo + chunk_tiles);
        if (staged) {
            // a tile's phases one after the other, then its whole output lines at once
            for (int64_t blk = b_lo; blk < b_hi; ++blk)
                for (int64_t tile = t_lo; tile < t_hi; ++tile) {
                    for (int64_t r = 0; r < c.s; ++r)
                        run_block(cs, blk, r, tile, tile + 1, tiles, head, Lw, short_tail, panel, win, packed, have);
                    flush_stage(cs, tile * c.tile, blk * TN);
                }
            continue;
        }
        for (int64_t blk = b_lo; blk < b_hi; ++blk)
            for (int64_t r = 0; r < c.s; ++r)
                run_block(c, blk, r, t_lo, t_hi, tiles, head, Lw, short_tail, panel, win, packed, have);
    }
}

// Tiles tile_lo .. tile_hi - 1 of one block of output channels and one phase. Kept out of line:
// inlined into the job loop, the tile kernel lost its accumulators to the stack (three times slower).
__attribute__((noinline)) void run_block(const Conv& c, int64_t blk, int64_t r, int64_t tile_lo, int64_t tile_hi,
                                         int64_t tiles, int64_t head, int64_t Lw, bool short_tail,
                                         std::vector<float>& panel, std::vector<float>& win, std::vector<bool>& packed,
                                         int64_t& have) {
    const int64_t panel_n = c.Cin * c.K * TN;
    const int64_t co0 = blk * TN;
    // a last block short of TN rows takes a panel, zero past the last channel
    const bool rows = c.rows && co0 + TN <= c.Cout;
    const float* w;
    if (rows) {
        w = c.rows + co0 * c.row_len;
    } else if (c.panels) {
        w = c.panels + (blk * c.s + r) * panel_n;
    } else {
        if (panel.size() < (size_t)panel_n) panel.resize((size_t)panel_n);
        if (have != blk * c.s + r) {
            make_panel(c, co0, (int)r, panel.data());
            have = blk * c.s + r;
        }
        w = panel.data();
    }
    for (int64_t tile = tile_lo; tile < tile_hi; ++tile) {
        const int64_t t0 = tile * c.tile;
        if (tile >= head && !(short_tail && tile == tiles - 1)) {
            run_tile(c, c.x + (t0 - c.pad - c.xo), c.xs, w, rows, t0, co0, (int)r);
            continue;
        }
        const int64_t slot = std::min(tile, head);
        float* win_t = win.data() + slot * c.Cin * Lw;
        if (!packed[(size_t)slot]) {
            pack_window(c, t0, Lw, win_t);
            packed[(size_t)slot] = true;
        }
        run_tile(c, win_t, Lw, w, rows, t0, co0, (int)r);
    }
}

// A residual unit in one node: y = res + conv2(conv1(h)), conv1 with its output Snake, conv2 1 tap
// wide. A job takes a run of tiles through every block of conv1 into a buffer of its own, then
// through every block of conv2 from that buffer while it is still in the core's cache: conv1's
// output never goes to memory, and no thread waits for another between the two.
void unit_op(ggml_tensor* dst, int ith, int nth, void* w2) {
    (void)ith;
    const int32_t* op = dst->op_params + kSettingsAt;
    const int32_t flags = op[1];
    const ggml_tensor* W1 = dst->src[1];
    Conv c1 = conv_base(dst->src[0], W1, dst->src[2], false, op[0], op[2], W1->ne[2]);
    int i = 5;
    if (flags & kSnakeOut) {
        c1.ao = (const float*)dst->src[i++]->data;
        c1.ibo = (const float*)dst->src[i++]->data;
    }
    Conv c2;
    c2.W = (const ggml_tensor*)w2;
    c2.Kw = c2.K = 1;
    c2.T = c2.Tx = c1.T;
    c2.Cin = c1.Cout;
    c2.Cout = dst->ne[1];
    c2.bias = (const float*)dst->src[3]->data;
    if (c2.W->type == GGML_TYPE_F32) {
        c2.rows = (const float*)c2.W->data;
        c2.row_len = c2.Cin;
    }
    c2.tm = c1.tm, c2.tile = c1.tile;
    c2.res = (const float*)dst->src[4]->data;
    c2.rs = (int64_t)(dst->src[4]->nb[1] / sizeof(float));
    set_output(c2, dst, flags, i);

    const int64_t tiles = (c1.T + c1.tile - 1) / c1.tile;
    const int64_t blocks1 = (c1.Cout + TN - 1) / TN, blocks2 = (c2.Cout + TN - 1) / TN;
    int64_t chunk_tiles = kMaxChunkTiles;
    while (chunk_tiles > 1 && c1.Cin * chunk_tiles * c1.tile * (int64_t)sizeof(float) > kChunkInputBytes) chunk_tiles /= 2;
    while (chunk_tiles > 1 && (tiles + chunk_tiles - 1) / chunk_tiles < 8 * nth) chunk_tiles /= 2;
    const int64_t jobs = (tiles + chunk_tiles - 1) / chunk_tiles, ulen = chunk_tiles * c1.tile;

    // u: conv1's output over the run, whole tiles (conv2 reads the frames past the end of the
    // output too, into lanes that are never stored)
    thread_local std::vector<float> u, panel1, panel2, win;
    if (u.size() < (size_t)(c1.Cout * ulen)) u.resize((size_t)(c1.Cout * ulen));
    const int64_t Lw = round_up(c1.tile + c1.P, V), head = std::min<int64_t>(tiles, (c1.pad + c1.tile - 1) / c1.tile);
    const bool short_tail = c1.T % c1.tile != 0;
    if (win.size() < (size_t)((head + 1) * c1.Cin * Lw)) win.resize((size_t)((head + 1) * c1.Cin * Lw));
    std::vector<bool> packed((size_t)head + 1, false);
    c1.y = u.data(), c1.ys = ulen;
    c2.x = u.data(), c2.xs = ulen;

    int32_t* counter = dst->op_params + kCounterAt;
    int64_t have1 = -1, have2 = -1;
    for (;;) {
        const int64_t job = __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
        if (job >= jobs) {
            if (job == jobs + nth - 1) __atomic_store_n(counter, 0, __ATOMIC_RELAXED);
            break;
        }
        const int64_t lo = job * chunk_tiles, hi = std::min(tiles, lo + chunk_tiles);
        c1.yo = c2.xo = lo * c1.tile;
        for (int64_t blk = 0; blk < blocks1; ++blk)
            run_block(c1, blk, 0, lo, hi, tiles, head, Lw, short_tail, panel1, win, packed, have1);
        for (int64_t blk = 0; blk < blocks2; ++blk)
            run_block(c2, blk, 0, lo, hi, tiles, 0, c1.tile, false, panel2, win, packed, have2);
    }
}

// Snake over x [T, C] (frames fastest), threads on blocks of channels.
void snake_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const float* a = (const float*)dst->src[1]->data;
    const float* ib = (const float*)dst->src[2]->data;
    const int64_t T = x->ne[0], C = x->ne[1];
    const int64_t c0 = C * ith / nth, c1 = C * (ith + 1) / nth;
    for (int64_t ch = c0; ch < c1; ++ch) {
        const float* xr = (const float*)((const char*)x->data + ch * x->nb[1]);
        float* yr = (float*)((char*)dst->data + ch * dst->nb[1]);
        const vf av = vset(a[ch]), ibv = vset(ib[ch]);
        int64_t t = 0;
        for (; t + V <= T; t += V) vstore(yr + t, snake(vload(xr + t), av, ibv));
        if (t < T) {  // the same vector arithmetic on the last frames
            vf v = vf{};
            std::memcpy(&v, xr + t, sizeof(float) * (size_t)(T - t));
            v = snake(v, av, ibv);
            std::memcpy(yr + t, &v, sizeof(float) * (size_t)(T - t));
        }
    }
}

// x * P(X <= x) for a standard normal X, as 0.5 x (1 + erf(x / sqrt 2)): 1 + erf(u) taken as
// erfc(-u) for u < 0 and 2 - erfc(u) otherwise, erfc(z) = t e^(-z^2 - 1.26551223 + t P(t)) with
// t = 1 / (1 + z / 2), whose relative error stays below 1.2e-7 for every z >= 0 (so the negative
// side keeps its precision where 1 + erf(u) cancels). NaN stays NaN.
inline vf gelu_erf(vf x) {
    const vf u = x * vset(0.70710678118654752440f);
    const vf z = (vf)((vi)u & 0x7fffffff);
    const vf t = vset(1.0f) / (vset(1.0f) + vset(0.5f) * z);
    vf p = vset(0.17087277f);
    p = p * t + vset(-0.82215223f);
    p = p * t + vset(1.48851587f);
    p = p * t + vset(-1.13520398f);
    p = p * t + vset(0.27886807f);
    p = p * t + vset(-0.18628806f);
    p = p * t + vset(0.09678418f);
    p = p * t + vset(0.37409196f);
    p = p * t + vset(1.00002368f);
    // z^2 = hi + lo exactly: e^-hi on its own, so that the rounding of a sum as large as z^2 does
    // not reach the tail's relative precision
    const vf hi = z * z, lo = vfma(z, z, vf{} - hi);
    const vf ec = t * exp_neg(vf{} - hi) * exp_neg(t * p - vset(1.26551223f) - lo);
    const vi neg = u < vf{};
    const vf one_plus_erf = neg ? ec : vset(2.0f) - ec;
    return vset(0.5f) * x * one_plus_erf;
}

// y = gelu(x + bias), bias along x's first dimension; threads on rows.
void bias_gelu_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const float* b = (const float*)dst->src[1]->data;
    const int64_t n0 = x->ne[0], rows = ggml_nrows(x);
    const int64_t r0 = rows * ith / nth, r1 = rows * (ith + 1) / nth;
    for (int64_t r = r0; r < r1; ++r) {
        const float* xr = (const float*)((const char*)x->data + r * x->nb[1]);
        float* yr = (float*)((char*)dst->data + r * dst->nb[1]);
        int64_t i = 0;
        for (; i + V <= n0; i += V) vstore(yr + i, gelu_erf(vload(xr + i) + vload(b + i)));
        if (i < n0) {  // the same vector arithmetic on the last values
            vf v = vf{}, bv = vf{};
            std::memcpy(&v, xr + i, sizeof(float) * (size_t)(n0 - i));
            std::memcpy(&bv, b + i, sizeof(float) * (size_t)(n0 - i));
            v = gelu_erf(v + bv);
            std::memcpy(yr + i, &v, sizeof(float) * (size_t)(n0 - i));
        }
    }
}

ggml_tensor* snake_node(ggml_context* ctx, ggml_tensor* x, VocSnake k) {
    ggml_tensor* args[3] = {x, k.a, k.ib};
    return ggml_set_name(ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], 1, 1, args, 3, snake_op, GGML_N_TASKS_MAX, nullptr),
                         "voc_snake");
}

bool f32_vector(const ggml_tensor* t, int64_t n) {
    return t && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) >= n;
}
bool snake_ok(VocSnake k, int64_t C) {
    if (!k.a && !k.ib) return true;
    return f32_vector(k.a, C) && f32_vector(k.ib, C);
}
bool input_ok(const ggml_tensor* x, int64_t C) {
    return x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) && x->ne[1] == C && x->ne[2] == 1 && x->ne[3] == 1;
}

// The output as [T, Cout, 1], or [T, Cout, 2] with next(y) in the second plane; returns y, and the
// second plane through *act.
ggml_tensor* with_next(ggml_context* ctx, ggml_tensor* y, VocSnake next, ggml_tensor** act) {
    if (!next.a) return y;
    const size_t plane = y->nb[2];
    *act = ggml_view_2d(ctx, y, y->ne[0], y->ne[1], y->nb[1], plane);
    return ggml_view_2d(ctx, y, y->ne[0], y->ne[1], y->nb[1], 0);
}

bool weight_ok(const ggml_tensor* W) {
    return (W->type == GGML_TYPE_F32 || W->type == GGML_TYPE_F16) && ggml_is_contiguous(W) && W->ne[3] == 1;
}
// K taps d frames apart, over T frames after L of context.
bool taps_ok(int64_t K, int d, int64_t L, int64_t T) {
    return K >= 1 && K <= 64 && (K - 1) * (int64_t)d <= (1 << 20) && L >= 0 && L <= (K - 1) * (int64_t)d && T >= 1;
}
bool residual_ok(const ggml_tensor* res, int64_t T, int64_t C) {
    return res->type == GGML_TYPE_F32 && res->nb[0] == sizeof(float) && res->ne[0] == T && res->ne[1] == C &&
           res->ne[2] == 1 && res->ne[3] == 1;
}

// A Snake's two tensors after a node's sources so far, and its flag.
void add_snake(ggml_tensor** args, int& n, int32_t& flags, VocSnake k, int32_t flag) {
    if (!k.a) return;
    args[n++] = k.a;
    args[n++] = k.ib;
    flags |= flag;
}

// The node over T frames of C channels, with its settings (dilation or stride, flags, context) and
// a zero job counter; then as with_next.
ggml_tensor* make_node(ggml_context* ctx, ggml_custom_op_t op, void* user, ggml_tensor** args, int n, int64_t T, int64_t C,
                       int sd, int32_t flags, int64_t L, const char* name, VocSnake next, ggml_tensor** act) {
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, T, C, next.a ? 2 : 1, 1, args, n, op, GGML_N_TASKS_MAX, user);
    y->op_params[kSettingsAt] = sd;
    y->op_params[kSettingsAt + 1] = flags;
    y->op_params[kSettingsAt + 2] = (int32_t)L;
    y->op_params[kCounterAt] = 0;
    return with_next(ctx, ggml_set_name(y, name), next, act);
}

}  // namespace

ggml_tensor* voc_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* W, ggml_tensor* bias, int d, int64_t L,
                      VocSnake in, VocSnake out, ggml_tensor* res, VocSnake next, ggml_tensor** act) {
    if (!x || !W || !bias || d < 1 || !weight_ok(W)) return nullptr;
    const int64_t K = W->ne[0], Cin = W->ne[1], Cout = W->ne[2], T = x->ne[0] - L;
    if (!taps_ok(K, d, L, T)) return nullptr;
    if (!input_ok(x, Cin) || !f32_vector(bias, Cout) || ggml_nelements(bias) != Cout || !snake_ok(in, Cin) ||
        !snake_ok(out, Cout) || !snake_ok(next, Cout) || (next.a && !act))
        return nullptr;
    if (res && !residual_ok(res, T, Cout)) return nullptr;
    if (in.a) x = snake_node(ctx, x, in);
    ggml_tensor* args[10] = {x, W, bias};
    int n = 3;
    int32_t flags = 0;
    add_snake(args, n, flags, out, kSnakeOut);
    if (res) {
        args[n++] = res;
        flags |= kResidual;
    }
    add_snake(args, n, flags, next, kNext);
    return make_node(ctx, conv_op, nullptr, args, n, T, Cout, d, flags, L, "voc_conv", next, act);
}

ggml_tensor* bias_gelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias) {
    if (!x || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || !f32_vector(bias, x->ne[0]) ||
        ggml_nelements(bias) != x->ne[0])
        return nullptr;
    ggml_tensor* args[2] = {x, bias};
    return ggml_set_name(ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 2, bias_gelu_op,
                                        GGML_N_TASKS_MAX, nullptr),
                         "bias_gelu");
}

ggml_tensor* voc_unit(ggml_context* ctx, ggml_tensor* h, ggml_tensor* W1, ggml_tensor* b1, int d, int64_t L, VocSnake mid,
                      ggml_tensor* W2, ggml_tensor* b2, ggml_tensor* res, VocSnake next, ggml_tensor** act) {
    if (!h || !W1 || !b1 || !W2 || !b2 || !res || d < 1 || !weight_ok(W1) || !weight_ok(W2)) return nullptr;
    const int64_t K = W1->ne[0], Cin = W1->ne[1], C = W1->ne[2], Cout = W2->ne[2], T = h->ne[0] - L;
    if (!taps_ok(K, d, L, T)) return nullptr;
    // W2 reaches the node through its user pointer (ggml takes at most 9 sources): a weight with its
    // data, which no node of the graph computes.
    if (W2->ne[0] != 1 || W2->ne[1] != C || !W2->data || W2->op != GGML_OP_NONE) return nullptr;
    if (!input_ok(h, Cin) || !f32_vector(b1, C) || ggml_nelements(b1) != C || !f32_vector(b2, Cout) ||
        ggml_nelements(b2) != Cout || !snake_ok(mid, C) || !snake_ok(next, Cout) || (next.a && !act))
        return nullptr;
    if (!residual_ok(res, T, Cout)) return nullptr;
    // Worth one node only where runs of tiles are many and the input outweighs the weights (which
    // every run reads again); elsewhere two nodes share the work by blocks of channels.
    const int64_t tile = T <= V ? V : (int64_t)TM * V;
    if ((T + tile - 1) / tile < kUnitMinTiles || Cin * h->ne[0] <= K * Cin * C + C * Cout) return nullptr;
    ggml_tensor* args[9] = {h, W1, b1, b2, res};
    int n = 5;
    int32_t flags = 0;
    add_snake(args, n, flags, mid, kSnakeOut);
    add_snake(args, n, flags, next, kNext);
    return make_node(ctx, unit_op, W2, args, n, T, Cout, d, flags, L, "voc_unit", next, act);
}

namespace {

bool convtr_weight_ok(const ggml_tensor* W, int s) {
    if (!W || s < 1 || s > 64 || (W->type != GGML_TYPE_F32 && W->type != GGML_TYPE_F16) || W->ne[3] != 1) return false;
    return W->ne[0] >= s && W->ne[0] <= 64 * (int64_t)s;
}

// A transposed convolution's weights as make_panel sees them.
Conv convtr_weights(const ggml_tensor* W, int s) {
    Conv c;
    c.W = W;
    c.transposed = true;
    c.s = s;
    c.d = 1;
    c.Kw = (int)W->ne[0];
    c.K = (c.Kw + s - 1) / s;
    c.Cout = W->ne[1];
    c.Cin = W->ne[2];
    return c;
}

}  // namespace

int64_t voc_convtr_panel_blocks(const ggml_tensor* W) { return W ? (W->ne[1] + TN - 1) / TN : 0; }

int64_t voc_convtr_panel_floats(const ggml_tensor* W, int s) {
    if (!convtr_weight_ok(W, s)) return 0;
    const Conv c = convtr_weights(W, s);
    return voc_convtr_panel_blocks(W) * s * c.Cin * c.K * TN;
}

void voc_convtr_make_panels(const ggml_tensor* W, int s, float* out, int64_t b0, int64_t b1) {
    if (!convtr_weight_ok(W, s)) return;
    const Conv c = convtr_weights(W, s);
    const int64_t panel_n = c.Cin * c.K * TN;
    for (int64_t blk = b0; blk < b1; ++blk)
        for (int r = 0; r < s; ++r) make_panel(c, blk * TN, r, out + (blk * s + r) * panel_n);
}

ggml_tensor* voc_convtr(ggml_context* ctx, ggml_tensor* x, ggml_tensor* W, ggml_tensor* bias, int s, int64_t L,
                        VocSnake in, ggml_tensor* panels, VocSnake next, ggml_tensor** act) {
    if (!x || !bias || !convtr_weight_ok(W, s)) return nullptr;
    const int64_t K = W->ne[0], Cout = W->ne[1], Cin = W->ne[2], T = x->ne[0] - L;
    if (L < 0 || L > (K + s - 1) / s - 1 || T < 1) return nullptr;
    if (!input_ok(x, Cin) || !f32_vector(bias, Cout) || ggml_nelements(bias) != Cout || !snake_ok(in, Cin) ||
        !snake_ok(next, Cout) || (next.a && !act))
        return nullptr;
    // panels of another shape are not read: the node makes its own
    if (panels && !(f32_vector(panels, 0) && ggml_nelements(panels) == voc_convtr_panel_floats(W, s))) panels = nullptr;
    if (in.a) x = snake_node(ctx, x, in);
    ggml_tensor* args[6] = {x, W, bias};
    int n = 3;
    int32_t flags = kTransposed;
    if (panels) {
        args[n++] = panels;
        flags |= kPanels;
    }
    add_snake(args, n, flags, next, kNext);
    return make_node(ctx, conv_op, nullptr, args, n, T * s, Cout, s, flags, L, "voc_convtr", next, act);
}

}  // namespace tts
}  // namespace ydrela
