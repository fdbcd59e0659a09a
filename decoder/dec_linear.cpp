#include "dec_linear.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "dec_simd.h"
#include "ggml.h"

namespace ydrela {
namespace tts {

namespace {

using namespace simd;

// Where the attention node keeps n_past and the scale among its operation parameters: after what
// ggml's custom operation keeps there itself.
constexpr int kAttnAt = 6;

// Register tile: R outputs by N frames, each accumulator V lanes of one output's dot product with
// one frame. The R weight rows stay in the first-level cache across the frame tiles of their block;
// the frames are read again for every block, so more rows per block means less traffic from the
// second level. With AVX-512 (31 of the 32 vector registers), 5 x 5 ran a 1024 x 512 product over 25
// frames 6-14% faster than 4 x 6 alone, and no slower in the decoder; 6 x 4 and 7 x 3 were slower.
#if defined(__AVX512F__) || (defined(__aarch64__) && defined(__ARM_NEON))
constexpr int R = 5, N = 5;
#elif defined(__AVX2__) && defined(__FMA__)
constexpr int R = 3, N = 3;
#else
constexpr int R = 2, N = 3;
#endif

struct Args {
    const float* w;   // the tile's first weight row
    int64_t in;       // values per row (and per frame)
    const float* x;   // the tile's first frame
    int64_t xs;       // floats from one frame to the next
    float* y;         // the tile's first output
    int64_t ys;       // floats from one output frame to the next
    const float* b;   // the tile's first bias value, or null
    const float* pf;  // the next block's first weight row, fetched ahead while this tile reads its own
};

// A zero-padded copy of the last in % V values at p.
inline vf tail(const float* p, int64_t n) {
    vf v = vf{};
    std::memcpy(&v, p, sizeof(float) * (size_t)n);
    return v;
}

template <int r, int n, bool fetch>
__attribute__((always_inline)) inline void tile_k(const Args& a, vf (&acc)[r][n]) {
    const int64_t whole = a.in / V * V;
    for (int64_t k = 0; k < whole; k += V) {
        vf w[r];
#pragma GCC unroll 8
        for (int i = 0; i < r; ++i) w[i] = vload(a.w + i * a.in + k);
        if (fetch) {
#pragma GCC unroll 8
            for (int i = 0; i < r; ++i) __builtin_prefetch(a.pf + i * a.in + k);
        }
#pragma GCC unroll 8
        for (int j = 0; j < n; ++j) {
            vf xv = vload(a.x + j * a.xs + k);
            in_register(xv);
#pragma GCC unroll 8
            for (int i = 0; i < r; ++i) acc[i][j] = vfma(w[i], xv, acc[i][j]);
        }
    }
}

template <int r, int n>
void tile(const Args& a) {
    vf acc[r][n];
#pragma GCC unroll 8
    for (int i = 0; i < r; ++i)
#pragma GCC unroll 8
        for (int j = 0; j < n; ++j) acc[i][j] = vf{};
    if (a.pf)
        tile_k<r, n, true>(a, acc);
    else
        tile_k<r, n, false>(a, acc);
    const int64_t whole = a.in / V * V;
    if (whole < a.in) {
        const int64_t rest = a.in - whole;
        vf w[r];
#pragma GCC unroll 8
        for (int i = 0; i < r; ++i) w[i] = tail(a.w + i * a.in + whole, rest);
#pragma GCC unroll 8
        for (int j = 0; j < n; ++j) {
            const vf xv = tail(a.x + j * a.xs + whole, rest);
#pragma GCC unroll 8
            for (int i = 0; i < r; ++i) acc[i][j] = vfma(w[i], xv, acc[i][j]);
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < n; ++j)
#pragma GCC unroll 8
        for (int i = 0; i < r; ++i) {
            float s = hsum(acc[i][j]);
            if (a.b) s += a.b[i];
            a.y[j * a.ys + i] = s;
        }
}

typedef void (*TileFn)(const Args&);

template <int r, int... n>
constexpr void fill_row(TileFn* row, std::integer_sequence<int, n...>) {
    ((row[n] = &tile<r, n + 1>), ...);
}
template <int... r>
constexpr void fill(TileFn (*t)[N], std::integer_sequence<int, r...>) {
    (fill_row<r + 1>(t[r], std::make_integer_sequence<int, N>{}), ...);
}
// kTiles[r - 1][n - 1]: the tile of r outputs by n frames (the short ones at a block's or the
// frames' end).
struct Tiles {
    TileFn t[R][N];
    Tiles() { fill(t, std::make_integer_sequence<int, R>{}); }
};
const Tiles kTiles;

// Threads take whole blocks of R outputs, the same share of the weights each. Within a thread's
// share, the frames go in groups whose inputs the first-level cache holds, over stretches of rows
// that the second-level cache holds: each row is read from memory once, each group's inputs from
// the second level once per stretch (a 4096-wide input over 100 frames is 1.6 MB: read whole for
// every block of 5 rows, it came from the third level, and the product ran a quarter slower).
constexpr int64_t kFirstLevel = 32 << 10, kSecondLevel = 512 << 10;

void linear_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* W = dst->src[1];
    const ggml_tensor* bias = dst->src[2];
    const int64_t in = W->ne[0], out = W->ne[1], T = x->ne[1];
    const int64_t blocks = (out + R - 1) / R;
    const int64_t b0 = blocks * ith / nth, b1 = blocks * (ith + 1) / nth;
    const float* w = (const float*)W->data;
    Args a{};
    a.in = in;
    a.xs = (int64_t)(x->nb[1] / sizeof(float));
    a.ys = (int64_t)(dst->nb[1] / sizeof(float));
    const int64_t o_begin = b0 * R, o_end = std::min(out, b1 * R);
    const int64_t row_bytes = in * (int64_t)sizeof(float);
    const int64_t G = std::max<int64_t>(N, kFirstLevel / row_bytes / N * N);
    const int64_t S = std::max<int64_t>(R, kSecondLevel / row_bytes / R * R);
    for (int64_t ob = o_begin; ob < o_end; ob += S) {
        const int64_t oe = std::min(o_end, ob + S);
        for (int64_t tg = 0; tg < T; tg += G) {
            const int64_t te = std::min(T, tg + G);
            for (int64_t o = ob; o < oe; o += R) {
                const int r = (int)std::min<int64_t>(R, oe - o);
                a.w = w + o * in;
                a.b = bias ? (const float*)bias->data + o : nullptr;
                for (int64_t t = tg; t < te; t += N) {
                    const int n = (int)std::min<int64_t>(N, te - t);
                    a.x = (const float*)((const char*)x->data + t * x->nb[1]);
                    a.y = (float*)((char*)dst->data + t * dst->nb[1]) + o;
                    // a block's first tile reads its rows from memory: it also brings in as many
                    // rows of the next block, which the hardware prefetcher would only start on at
                    // that block's first miss
                    a.pf = (tg == 0 && t == 0 && o + 2 * R <= o_end) ? a.w + R * in : nullptr;
                    kTiles.t[r - 1][n - 1](a);
                }
            }
        }
    }
}

// Attention: threads take runs of (head, query) pairs.
void attention_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* q = dst->src[0];
    const ggml_tensor* k = dst->src[1];
    const ggml_tensor* v = dst->src[2];
    const int64_t hd = q->ne[0], heads = q->ne[1], T = q->ne[2];
    const int n_past = dst->op_params[kAttnAt];
    float scale;
    std::memcpy(&scale, &dst->op_params[kAttnAt + 1], sizeof scale);
    const int64_t items = heads * T, i0 = items * ith / nth, i1 = items * (ith + 1) / nth;
    const int64_t whole = hd / V * V;
    thread_local std::vector<float> s;
    if (s.size() < (size_t)(n_past + T + V)) s.resize((size_t)(n_past + T + V));
    auto at = [](const ggml_tensor* t, int64_t h, int64_t f) {
        return (const float*)((const char*)t->data + h * t->nb[1] + f * t->nb[2]);
    };
    for (int64_t it = i0; it < i1; ++it) {
        const int64_t h = it % heads, t = it / heads, keys = n_past + t + 1;
        const float* qr = at(q, h, t);
        float m = -INFINITY;
        for (int64_t j = 0; j < keys; ++j) {
            const float* kr = at(k, h, j);
            vf acc = vf{};
            for (int64_t d = 0; d < whole; d += V) acc = vfma(vload(qr + d), vload(kr + d), acc);
            float dot = hsum(acc);
            for (int64_t d = whole; d < hd; ++d) dot = std::fma(qr[d], kr[d], dot);
            s[(size_t)j] = dot * scale;
            m = std::max(m, s[(size_t)j]);
        }
        for (int64_t j = keys; j < keys + V; ++j) s[(size_t)j] = m;  // lanes past the keys: never summed
        double sum = 0;
        for (int64_t j = 0; j < keys; j += V) {
            vf e = exp_neg(vload(&s[(size_t)j]) - vset(m));
            const int64_t n = std::min<int64_t>(V, keys - j);
            std::memcpy(&s[(size_t)j], &e, sizeof(float) * (size_t)n);
            for (int64_t l = 0; l < n; ++l) sum += (double)e[l];
        }
        const float inv = (float)(1.0 / sum);
        for (int64_t j = 0; j < keys; ++j) s[(size_t)j] *= inv;  // the probabilities, once for every value
        float* o = (float*)((char*)dst->data + (t * heads + h) * hd * (int64_t)sizeof(float));
        for (int64_t d = 0; d < whole; d += V) {
            vf acc = vf{};
            for (int64_t j = 0; j < keys; ++j) acc = vfma(vset(s[(size_t)j]), vload(at(v, h, j) + d), acc);
            vstore(o + d, acc);
        }
        for (int64_t d = whole; d < hd; ++d) {
            float acc = 0;
            for (int64_t j = 0; j < keys; ++j) acc = std::fma(s[(size_t)j], at(v, h, j)[d], acc);
            o[d] = acc;
        }
    }
}

bool heads_ok(const ggml_tensor* t, int64_t hd, int64_t heads, int64_t frames) {
    return t && t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->ne[0] == hd && t->ne[1] == heads &&
           t->ne[2] == frames && t->ne[3] == 1 && t->nb[1] % sizeof(float) == 0 && t->nb[2] % sizeof(float) == 0;
}

}  // namespace

ggml_tensor* dec_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int n_past, float scale) {
    if (!ctx || !q || n_past < 0) return nullptr;
    const int64_t hd = q->ne[0], heads = q->ne[1], T = q->ne[2];
    if (hd < 1 || heads < 1 || T < 1 || !heads_ok(q, hd, heads, T) || !heads_ok(k, hd, heads, n_past + T) ||
        !heads_ok(v, hd, heads, n_past + T) || !std::isfinite(scale))
        return nullptr;
    ggml_tensor* args[3] = {q, k, v};
    ggml_tensor* o = ggml_custom_4d(ctx, GGML_TYPE_F32, hd * heads, T, 1, 1, args, 3, attention_op, GGML_N_TASKS_MAX, nullptr);
    o->op_params[kAttnAt] = n_past;
    std::memcpy(&o->op_params[kAttnAt + 1], &scale, sizeof scale);
    return ggml_set_name(o, "dec_attention");
}

ggml_tensor* dec_linear(ggml_context* ctx, ggml_tensor* W, ggml_tensor* x, ggml_tensor* bias) {
    if (!ctx || !W || !x) return nullptr;
    if (W->type != GGML_TYPE_F32 || !ggml_is_contiguous(W) || W->ne[2] != 1 || W->ne[3] != 1 || W->ne[0] < 1) return nullptr;
    if (x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || x->ne[0] != W->ne[0] || x->ne[2] != 1 || x->ne[3] != 1 ||
        x->nb[1] % sizeof(float) != 0 || x->ne[1] < 1)
        return nullptr;
    if (bias && (bias->type != GGML_TYPE_F32 || !ggml_is_contiguous(bias) || ggml_nelements(bias) != W->ne[1]))
        return nullptr;
    ggml_tensor* args[3] = {x, W, bias};
    return ggml_set_name(ggml_custom_4d(ctx, GGML_TYPE_F32, W->ne[1], x->ne[1], 1, 1, args, bias ? 3 : 2, linear_op,
                                        GGML_N_TASKS_MAX, nullptr),
                         "dec_linear");
}

}  // namespace tts
}  // namespace ydrela
