#include "spk_conv.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "dec_simd.h"
#include "ggml.h"

namespace {

using namespace ydrela::tts::simd;

// Register tile: TM vectors of V frames by TN output channels, TM x TN accumulators (one vector of
// frames when the output has no more: the pooled frame of the last layer). Measured on the encoder's
// layers at T = 1406, 2 threads (Zen 5): with AVX-512, 2 x 12 ran the aggregation layer at 270-280
// GFLOP/s, 3 x 8 at 265, 4 x 6 at 246, 2 x 14 and 3 x 9 at 245-255; with AVX2, 2 x 6 at 171 (of a
// 207 peak), 3 x 4 at 160, 1 x 12 at 150. NEON's 32 registers take 4 x 6: fewer loads per
// multiply-add than 2 x 12, and a tile of 16 frames keeps the taps' reach past it a smaller share.
#if defined(__AVX512F__)
constexpr int TM = 2, TN = 12;
#elif defined(__aarch64__) && defined(__ARM_NEON)
constexpr int TM = 4, TN = 6;
#else
constexpr int TM = 2, TN = 6;
#endif
constexpr int kMaxPieces = 8;
constexpr int kMaxFoldPieces = 6;

// op_params past ggml's own record of a custom operation.
constexpr int kSettingsAt = 6;
enum : int32_t { kRelu = 1, kFold = 2, kPanels = 4 };

// x rounded to the nearest half-precision value, ties to even, kept in single precision: what a
// conversion to F16 and back gives. Normal halves drop 13 bits of the significand (a carry into
// the exponent is right); below 2^-14 the step is 2^-24, the unit in the last place of a sum with
// 0.5; from 65520 on, infinity; NaN stays NaN.
inline vf round_half(vf x) {
    const vi u = (vi)x;
    const vi a = u & 0x7fffffff;
    const vi normal = (a + 0xfff + ((a >> 13) & 1)) & ~0x1fff;
    const vf small = ((vf)a + vset(0.5f)) - vset(0.5f);
    vi r = a < 0x38800000 ? (vi)small : normal;
    r = a >= 0x477ff000 ? vi{} + 0x7f800000 : r;
    r = a > 0x7f800000 ? a : r;
    return (vf)(r | (u & (int32_t)0x80000000));
}
inline float round_half1(float x) { return round_half(vset(x))[0]; }

int64_t round_up(int64_t n, int64_t m) { return (n + m - 1) / m * m; }

// How the input is laid out for the tiles: output frames in tiles of `tile`, each tile's window of
// every input channel a row of Lw floats (its frames and the taps' reach past them), padded input
// frame j of the tile at column j, rounded to half precision, zero outside the input.
struct Geo {
    int64_t OL = 0, tile = 0, tiles = 0, Lw = 0;
    int tm = TM;
};

Geo geo_of(int64_t OL, int64_t K, int d) {
    Geo g;
    g.OL = OL;
    g.tm = OL <= V ? 1 : TM;
    g.tile = (int64_t)g.tm * V;
    g.tiles = (OL + g.tile - 1) / g.tile;
    g.Lw = round_up(g.tile + (K - 1) * d, V);
    return g;
}

// The panel of output channels blk * TN .. + TN - 1 (zero past OC): for every input channel and
// tap in order, their TN values side by side, so that a tile reads one stream. rows = C * K.
void make_panel(const ggml_tensor* w, int64_t blk, float* panel) {
    const int64_t OC = w->ne[2], rows = w->ne[0] * w->ne[1];  // a kernel row per output channel
    for (int64_t j = 0; j < TN; ++j) {
        const int64_t co = blk * TN + j;
        if (co >= OC) {
            for (int64_t r = 0; r < rows; ++r) panel[r * TN + j] = 0.0f;
        } else if (w->type == GGML_TYPE_F16) {
            const ggml_fp16_t* src = (const ggml_fp16_t*)w->data + co * rows;
            for (int64_t r = 0; r < rows; ++r) panel[r * TN + j] = ggml_fp16_to_fp32(src[r]);
        } else {
            const float* src = (const float*)w->data + co * rows;
            int64_t r = 0;
            for (; r + V <= rows; r += V) {
                const vf v = round_half(vload(src + r));
                for (int l = 0; l < V; ++l) panel[(r + l) * TN + j] = v[l];
            }
            for (; r < rows; ++r) panel[r * TN + j] = round_half1(src[r]);
        }
    }
}

int64_t panel_floats(const ggml_tensor* w) { return w->ne[0] * w->ne[1] * TN; }
int64_t panel_blocks(const ggml_tensor* w) { return (w->ne[2] + TN - 1) / TN; }

// One frame through a block's panel rows [0, rows): out[j] = the chain over the rows in order of
// x[r * xs] times the row's value j, by multiply-adds: a tile's arithmetic, with the block's
// channels in lanes instead of frames (one load and one multiply-add per row and vector).
constexpr int kLaneVecs = (TN + V - 1) / V;
void frame_block(const float* panel, const float* x, int64_t xs, int64_t rows, float* out) {
    vf acc[kLaneVecs];
    for (int j = 0; j < kLaneVecs; ++j) acc[j] = vf{};
    for (int64_t r = 0; r < rows; ++r) {
        const vf xv = vset(x[r * xs]);
        const float* pr = panel + r * TN;
        for (int j = 0; j < kLaneVecs; ++j) {
            vf wv;
            // lanes past TN read the next row's values (never used), except past the last row
            if (r + 1 < rows || (j + 1) * V <= TN) {
                wv = vload(pr + j * V);
            } else {
                wv = vf{};
                std::memcpy(&wv, pr + j * V, sizeof(float) * (size_t)(TN - j * V));
            }
            acc[j] = vfma(xv, wv, acc[j]);
        }
    }
    float all[kLaneVecs * V];
    std::memcpy(all, acc, sizeof all);
    std::memcpy(out, all, sizeof(float) * TN);
}

// ---------------------------------------------------------------------------------------------
// First node: the windows, and the folded pieces' part of the bias.

struct Piece {
    const float* row0;
    size_t nb1;
    int64_t ch;
    bool repeat;
};

// Sources: the pieces, then (folding) the kernel or its panels and the bias. op_params: p, d, K,
// pieces, pieces folded, flags.
void windows_op(ggml_tensor* dst, int ith, int nth, void*) {
    const int32_t* op = dst->op_params + kSettingsAt;
    const int p = op[0], d = op[1], K = op[2], n = op[3], nfold = op[4], flags = op[5];
    const int64_t OL = op[6];
    Piece pc[kMaxPieces];
    int64_t T = 1;
    for (int i = 0; i < n; ++i) T = std::max(T, dst->src[i]->ne[0]);
    int64_t Cx = 0;
    for (int i = 0; i < n; ++i) {
        const ggml_tensor* x = dst->src[i];
        pc[i] = {(const float*)x->data, x->nb[1], x->ne[1], x->ne[0] == 1 && T > 1};
        if (i < n - nfold) Cx += x->ne[1];
    }
    const Geo g = geo_of(OL, K, d);
    float* out = (float*)dst->data;

    // rows (tile, channel) shared out by count
    const int64_t rows = g.tiles * Cx, r0 = rows * ith / nth, r1 = rows * (ith + 1) / nth;
    int pi = 0;
    int64_t pc0 = 0;  // first channel of piece pi
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t tile = r / Cx, c = r % Cx;
        if (r == r0 || c == 0) pi = 0, pc0 = 0;
        while (c >= pc0 + pc[pi].ch) pc0 += pc[pi++].ch;
        const Piece& s = pc[pi];
        const float* src = (const float*)((const char*)s.row0 + (size_t)(c - pc0) * s.nb1);
        float* row = out + r * g.Lw;
        const int64_t f0 = tile * g.tile - p;  // input frame of column 0
        for (int64_t j = 0; j < g.Lw; j += V) {
            const int64_t f = f0 + j;
            vf v;
            if (!s.repeat && f >= 0 && f + V <= T) {
                v = vload(src + f);
            } else {
                v = vf{};
                for (int l = 0; l < V; ++l)
                    if (f + l >= 0 && f + l < T) v[l] = src[s.repeat ? 0 : f + l];
            }
            vstore(row + j, round_half(v));
        }
    }
    if (!(flags & kFold)) return;

    // bias + the folded channels' chain, per output channel, a block of channels at a time
    const ggml_tensor* w = dst->src[n];
    const float* bias = (const float*)dst->src[n + 1]->data;
    const float* panels = (flags & kPanels) ? (const float*)w->data : nullptr;
    const ggml_tensor* kern = (flags & kPanels) ? dst->src[n + 2] : w;
    const int64_t OC = kern->ne[2], C = kern->ne[1], blocks = panel_blocks(kern), pf = panel_floats(kern);
    const int64_t b0 = blocks * ith / nth, b1 = blocks * (ith + 1) / nth;
    if (b0 >= b1) return;
    thread_local std::vector<float> xs, own;
    xs.resize((size_t)(C - Cx));
    for (int i = n - nfold, c = 0; i < n; ++i)
        for (int64_t j = 0; j < pc[i].ch; ++j, ++c)
            xs[(size_t)c] = round_half1(*(const float*)((const char*)pc[i].row0 + (size_t)j * pc[i].nb1));
    if (!panels) own.resize((size_t)pf);
    float* fb = out + g.tiles * Cx * g.Lw;
    for (int64_t blk = b0; blk < b1; ++blk) {
        if (!panels) make_panel(kern, blk, own.data());
        const float* pan = panels ? panels + blk * pf : own.data();
        float acc[TN];
        frame_block(pan + Cx * TN, xs.data(), 1, C - Cx, acc);
        for (int64_t j = 0; j < TN && blk * TN + j < OC; ++j) fb[blk * TN + j] = bias[blk * TN + j] + acc[j];
    }
}

// ---------------------------------------------------------------------------------------------
// Second node: the tiles.

// One tile: TMX vectors of frames by TN output channels over C rows of the window (Lw floats apart,
// a channel's K taps d frames apart), the weights from a panel, into out (vector m * TN + n). The
// chain of every output runs over the channels, then the taps, from zero, whatever TMX and the width.
template <int KK, int TMX>
void tile_kernel(const float* src, int64_t Lw, const float* w, int Kr, int d, int64_t C, vf* out) {
    const int K = KK > 0 ? KK : Kr;
    vf acc[TMX][TN];  // in registers, written out once
#pragma GCC unroll 16
    for (int m = 0; m < TMX; ++m)
#pragma GCC unroll 16
        for (int n = 0; n < TN; ++n) acc[m][n] = vf{};
    const float* pw = w;
    for (int64_t c = 0; c < C; ++c, src += Lw) {
        for (int k = 0; k < K; ++k, pw += TN) {
            vf xv[TMX];
#pragma GCC unroll 16
            for (int m = 0; m < TMX; ++m) {
                xv[m] = vload(src + k * d + m * V);
                in_register(xv[m]);
            }
#pragma GCC unroll 16
            for (int n = 0; n < TN; ++n) {
                const vf b = vset(pw[n]);
#pragma GCC unroll 16
                for (int m = 0; m < TMX; ++m) acc[m][n] = vfma(xv[m], b, acc[m][n]);
            }
        }
    }
#pragma GCC unroll 16
    for (int m = 0; m < TMX; ++m)
#pragma GCC unroll 16
        for (int n = 0; n < TN; ++n) out[m * TN + n] = acc[m][n];
}

template <int TMX>
void run_tile_m(const float* src, int64_t Lw, const float* w, int K, int d, int64_t C, vf* out) {
    if (K == 1) tile_kernel<1, TMX>(src, Lw, w, K, d, C, out);
    else if (K == 3) tile_kernel<3, TMX>(src, Lw, w, K, d, C, out);
    else if (K == 5) tile_kernel<5, TMX>(src, Lw, w, K, d, C, out);
    else tile_kernel<0, TMX>(src, Lw, w, K, d, C, out);
}

struct Conv {
    Geo g;
    int K = 1, d = 1;
    bool relu = false;
    int64_t Cx = 0, OC = 0;
    const float* x = nullptr;     // the windows
    const float* bias = nullptr;  // OC values
    float* y = nullptr;
    int64_t ys = 0;
};

// Tile `tile` by the TN channels of block blk, weights from the block's panel; acc: TM x TN vectors.
void run_tile(const Conv& c, int64_t tile, int64_t blk, const float* panel, vf* acc) {
    if (c.g.OL == 1 && c.K == 1) {  // the pooled frame: the block's channels in lanes
        float y[TN];
        frame_block(panel, c.x, c.g.Lw, c.Cx, y);
        for (int64_t n = 0; n < TN && blk * TN + n < c.OC; ++n) {
            float v = y[n] + c.bias[blk * TN + n];
            if (c.relu) v = v > 0.0f ? v : 0.0f;
            c.y[(blk * TN + n) * c.ys] = v;
        }
        return;
    }
    const int64_t t0 = tile * c.g.tile;
    const int64_t nv = std::min<int64_t>(c.g.tm, (c.g.OL - t0 + V - 1) / V);  // vectors holding output frames
    const float* src = c.x + tile * c.Cx * c.g.Lw;
    if (nv == 1) run_tile_m<1>(src, c.g.Lw, panel, c.K, c.d, c.Cx, acc);
    else if (TM > 2 && nv == 2) run_tile_m<(TM > 2 ? 2 : TM)>(src, c.g.Lw, panel, c.K, c.d, c.Cx, acc);
    else if (TM > 3 && nv == 3) run_tile_m<(TM > 3 ? 3 : TM)>(src, c.g.Lw, panel, c.K, c.d, c.Cx, acc);
    else run_tile_m<TM>(src, c.g.Lw, panel, c.K, c.d, c.Cx, acc);
    const int64_t nco = std::min<int64_t>(TN, c.OC - blk * TN);
    for (int64_t n = 0; n < nco; ++n) {
        const int64_t co = blk * TN + n;
        const vf b = vset(c.bias[co]);
        for (int64_t m = 0; m < nv; ++m) {
            vf v = acc[m * TN + n] + b;
            if (c.relu) v = v > vf{} ? v : vf{};  // NaN and -0 give 0, as ggml's relu
            float* o = c.y + co * c.ys + t0 + m * V;
            const int64_t lanes = std::min<int64_t>(V, c.g.OL - (t0 + m * V));
            if (lanes == V) vstore(o, v);
            else std::memcpy(o, &v, sizeof(float) * (size_t)lanes);
        }
    }
}

// Sources: the windows (with the folded bias after them), the kernel, the bias, the panels.
// Jobs are (tile, group of channel blocks), tiles outer, claimed one at a time from a shared
// counter: a tile's window (the second-level cache holds it) serves every block of the group, the
// panels stream past. Runs of rows sized for the first-level cache, every block taking a run before
// the next (accumulators kept in memory between runs), measured no faster here (16 to 128 KiB).
constexpr int kCounterAt = kSettingsAt + 4;

void conv_op(ggml_tensor* dst, int ith, int nth, void*) {
    (void)ith;
    const int32_t* op = dst->op_params + kSettingsAt;
    const ggml_tensor* w = dst->src[1];
    Conv c;
    c.d = op[0];
    const int32_t flags = op[1];
    c.Cx = op[2];
    c.K = (int)w->ne[0];
    c.relu = (flags & kRelu) != 0;
    c.OC = dst->ne[1];
    c.g = geo_of(dst->ne[0], c.K, c.d);
    c.x = (const float*)dst->src[0]->data;
    c.bias = (flags & kFold) ? c.x + c.g.tiles * c.Cx * c.g.Lw : (const float*)dst->src[2]->data;
    c.y = (float*)dst->data;
    c.ys = (int64_t)(dst->nb[1] / sizeof(float));
    const float* panels = (flags & kPanels) ? (const float*)dst->src[3]->data : nullptr;

    const int64_t blocks = panel_blocks(w), pf = panel_floats(w);
    const int64_t groups = std::min(blocks, std::max<int64_t>(1, (8 * nth + c.g.tiles - 1) / c.g.tiles));
    const int64_t jobs = c.g.tiles * groups;
    const int64_t per_group = (blocks + groups - 1) / groups;
    thread_local std::vector<float> own;  // the group's panels made here when none were made at load
    if (!panels && own.size() < (size_t)(per_group * pf)) own.resize((size_t)(per_group * pf));
    int64_t have = -1;  // the group whose panels `own` holds
    vf acc[TM * TN];

    int32_t* counter = dst->op_params + kCounterAt;
    for (;;) {
        const int64_t job = __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
        if (job >= jobs) {
            // every thread ends on exactly one claim past the end: the last of them makes the
            // counter ready for another computation of the graph
            if (job == jobs + nth - 1) __atomic_store_n(counter, 0, __ATOMIC_RELAXED);
            break;
        }
        const int64_t tile = job / groups, grp = job % groups;
        const int64_t b0 = blocks * grp / groups, b1 = blocks * (grp + 1) / groups;
        if (!panels && have != grp) {
            for (int64_t blk = b0; blk < b1; ++blk) make_panel(w, blk, own.data() + (blk - b0) * pf);
            have = grp;
        }
        for (int64_t blk = b0; blk < b1; ++blk)
            run_tile(c, tile, blk, panels ? panels + blk * pf : own.data() + (blk - b0) * pf, acc);
    }
}

}  // namespace

int64_t spk_conv_panels_size(const ggml_tensor* w) {
    if (!w || (w->type != GGML_TYPE_F32 && w->type != GGML_TYPE_F16) || !ggml_is_contiguous(w) || w->ne[3] != 1 ||
        w->ne[2] < 1)
        return 0;
    return panel_blocks(w) * panel_floats(w);
}

bool spk_conv_panels_fill(const ggml_tensor* w, ggml_tensor* panels) {
    const int64_t n = spk_conv_panels_size(w);
    if (n == 0 || !panels || panels->type != GGML_TYPE_F32 || ggml_nelements(panels) != n ||
        !ggml_is_contiguous(panels) || !panels->data || !w->data)
        return false;
    const int64_t pf = panel_floats(w);
    for (int64_t blk = 0; blk < panel_blocks(w); ++blk) make_panel(w, blk, (float*)panels->data + blk * pf);
    return true;
}

ggml_tensor* spk_conv_1d(ggml_context* ctx, ggml_tensor* const* pieces, int n_pieces, ggml_tensor* w,
                         ggml_tensor* bias, int p, int d, bool relu, ggml_tensor* panels) {
    if (n_pieces < 1 || n_pieces > kMaxPieces || p < 0 || d < 1 || spk_conv_panels_size(w) == 0) return nullptr;
    if (!bias || bias->type != GGML_TYPE_F32 || ggml_nelements(bias) != w->ne[2] || !ggml_is_contiguous(bias) ||
        w->ne[0] > 64 || (w->ne[0] - 1) * (int64_t)d > (1 << 20) || p > (1 << 20))
        return nullptr;
    if (panels && (panels->type != GGML_TYPE_F32 || !ggml_is_contiguous(panels) ||
                   ggml_nelements(panels) != spk_conv_panels_size(w)))
        return nullptr;
    int64_t T = 1, C = 0;
    for (int i = 0; i < n_pieces; ++i) {
        if (!pieces[i] || pieces[i]->type != GGML_TYPE_F32 || pieces[i]->nb[0] != sizeof(float) ||
            pieces[i]->ne[2] != 1 || pieces[i]->ne[3] != 1)
            return nullptr;
        T = std::max(T, pieces[i]->ne[0]);
        C += pieces[i]->ne[1];
    }
    for (int i = 0; i < n_pieces; ++i)
        if (pieces[i]->ne[0] != T && pieces[i]->ne[0] != 1) return nullptr;
    const int64_t K = w->ne[0], OC = w->ne[2];
    if (C != w->ne[1]) return nullptr;
    const int64_t OL = T + 2 * (int64_t)p - (int64_t)d * (K - 1);
    if (OL < 1 || OL > INT32_MAX / 2) return nullptr;

    // Repeated pieces at the end of a one-tap unpadded kernel: the same terms at every frame. The
    // windows node then also takes the kernel, its panels and the bias (ggml: at most 9 sources).
    int nfold = 0;
    if (K == 1 && p == 0 && T > 1 && n_pieces <= kMaxFoldPieces)
        while (nfold < n_pieces - 1 && pieces[n_pieces - 1 - nfold]->ne[0] == 1) ++nfold;
    int64_t Cx = 0;
    for (int i = 0; i < n_pieces - nfold; ++i) Cx += pieces[i]->ne[1];
    if (Cx < 1 || Cx > INT32_MAX) return nullptr;

    const Geo g = geo_of(OL, K, d);
    ggml_tensor* args[kMaxPieces + 3];
    int n = 0;
    for (int i = 0; i < n_pieces; ++i) args[n++] = pieces[i];
    int32_t flags = relu ? kRelu : 0;
    if (nfold) {
        flags |= kFold;
        args[n++] = panels ? panels : w;
        args[n++] = bias;
        if (panels) args[n++] = w;
    }
    if (panels) flags |= kPanels;
    ggml_tensor* win = ggml_custom_4d(ctx, GGML_TYPE_F32, g.tiles * Cx * g.Lw + (nfold ? OC : 0), 1, 1, 1, args, n,
                                      windows_op, GGML_N_TASKS_MAX, nullptr);
    int32_t* op = win->op_params + kSettingsAt;
    op[0] = p, op[1] = d, op[2] = (int32_t)K, op[3] = n_pieces, op[4] = nfold, op[5] = flags, op[6] = (int32_t)OL;
    ggml_set_name(win, "spk_windows");

    ggml_tensor* cargs[4] = {win, w, bias, panels};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, OL, OC, 1, 1, cargs, panels ? 4 : 3, conv_op,
                                    GGML_N_TASKS_MAX, nullptr);
    op = y->op_params + kSettingsAt;
    op[0] = d, op[1] = flags, op[2] = (int32_t)Cx;
    y->op_params[kCounterAt] = 0;
    return ggml_set_name(y, "spk_conv");
}
