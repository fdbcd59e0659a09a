// Text projection: the two-layer projection of text embeddings into the talker's width.
#include "text_projection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "yd_cpu.h"

namespace {

// Rows go through the two layers in blocks of kTpLanes, transposed so that vector lane r carries
// row r's sum: every sum still starts at its bias and adds W[o][i] * x[i] in ascending i, one
// rounding per multiply and per add (no contraction), so each lane is bit for bit the scalar loop
// while the weights are read once per block instead of once per row.
constexpr int kTpLanes = 8;
constexpr int kTpOuts = 4;  // outputs summed side by side: independent adds keep the units busy
typedef float TpVec __attribute__((vector_size(kTpLanes * sizeof(float))));

// Every lane c; a bias of -0 must stay -0, so no 0 + c.
inline TpVec tp_splat(float c) {
    TpVec v;
    for (int l = 0; l < kTpLanes; ++l) v[l] = c;
    return v;
}

// Outputs o0..o1-1 of one layer for every block: x [blocks][d_in] and y [blocks][d_out] of TpVec.
void tp_layer(const TpVec* x, int32_t blocks, int32_t d_in, const float* W, const float* b, bool silu,
              int32_t o0, int32_t o1, TpVec* y, int32_t d_out) {
    auto finish = [&](TpVec acc, TpVec* dst) {
        if (silu)
            for (int l = 0; l < kTpLanes; ++l) acc[l] = acc[l] / (1.0f + std::exp(-acc[l]));
        *dst = acc;
    };
    int32_t o = o0;
    for (; o + kTpOuts <= o1; o += kTpOuts) {
        const float* w0 = W + (size_t)o * d_in;
        const float* w1 = w0 + d_in;
        const float* w2 = w1 + d_in;
        const float* w3 = w2 + d_in;
        for (int32_t blk = 0; blk < blocks; ++blk) {
            const TpVec* xb = x + (size_t)blk * d_in;
            TpVec a0 = tp_splat(b ? b[o] : 0.0f), a1 = tp_splat(b ? b[o + 1] : 0.0f);
            TpVec a2 = tp_splat(b ? b[o + 2] : 0.0f), a3 = tp_splat(b ? b[o + 3] : 0.0f);
            for (int32_t i = 0; i < d_in; ++i) {
                const TpVec xi = xb[i];
                a0 = a0 + w0[i] * xi;
                a1 = a1 + w1[i] * xi;
                a2 = a2 + w2[i] * xi;
                a3 = a3 + w3[i] * xi;
            }
            TpVec* yb = y + (size_t)blk * d_out + o;
            finish(a0, yb);
            finish(a1, yb + 1);
            finish(a2, yb + 2);
            finish(a3, yb + 3);
        }
    }
    for (; o < o1; ++o) {
        const float* w = W + (size_t)o * d_in;
        for (int32_t blk = 0; blk < blocks; ++blk) {
            const TpVec* xb = x + (size_t)blk * d_in;
            TpVec a = tp_splat(b ? b[o] : 0.0f);
            for (int32_t i = 0; i < d_in; ++i) a = a + w[i] * xb[i];
            finish(a, y + (size_t)blk * d_out + o);
        }
    }
}

// One layer with its outputs split among n_threads.
void tp_layer_split(const TpVec* x, int32_t blocks, int32_t d_in, const float* W, const float* b, bool silu,
                    TpVec* y, int32_t d_out, int n_threads) {
    // shares in whole groups of kTpOuts outputs, so that only the last share has a remainder
    const int32_t groups = (d_out + kTpOuts - 1) / kTpOuts;
    const int32_t nth = std::max<int32_t>(1, std::min<int32_t>(n_threads, groups));
    const int32_t per = (groups + nth - 1) / nth * kTpOuts;
    auto share = [&](int t) {
        const int32_t o0 = std::min(d_out, t * per), o1 = std::min(d_out, o0 + per);
        if (o0 < o1) tp_layer(x, blocks, d_in, W, b, silu, o0, o1, y, d_out);
    };
    yd_run_parts(nth, share);
}

// Both layers; last_hidden (d_in floats, may be null) receives the last row's hidden layer.
void tp_run(const float* x, int32_t n, const float* W1, const float* b1, const float* W2, const float* b2,
            float* out, int32_t d_in, int32_t d_out, int n_threads, float* last_hidden) {
    if (n < 1) return;
    d_in = std::max<int32_t>(0, d_in);
    d_out = std::max<int32_t>(0, d_out);
    const int32_t blocks = (n + kTpLanes - 1) / kTpLanes;
    const int nth = yd_cap_threads(n_threads);
    // inputs transposed block by block; the lanes past the last row stay 0 and are never read back
    std::vector<TpVec> xt((size_t)blocks * d_in, TpVec{}), ht((size_t)blocks * d_in), yt((size_t)blocks * d_out);
    for (int32_t r = 0; r < n; ++r)
        for (int32_t i = 0; i < d_in; ++i) xt[(size_t)(r / kTpLanes) * d_in + i][r % kTpLanes] = x[(size_t)r * d_in + i];
    tp_layer_split(xt.data(), blocks, d_in, W1, b1, true, ht.data(), d_in, nth);
    tp_layer_split(ht.data(), blocks, d_in, W2, b2, false, yt.data(), d_out, nth);
    for (int32_t r = 0; r < n; ++r)
        for (int32_t o = 0; o < d_out; ++o) out[(size_t)r * d_out + o] = yt[(size_t)(r / kTpLanes) * d_out + o][r % kTpLanes];
    if (last_hidden)
        for (int32_t o = 0; o < d_in; ++o) last_hidden[o] = ht[(size_t)((n - 1) / kTpLanes) * d_in + o][(n - 1) % kTpLanes];
}

}  // namespace

void text_projection_parallel(const float* x, int32_t n, const float* W1, const float* b1, const float* W2,
                              const float* b2, float* out, int32_t d_in, int32_t d_out, int n_threads) {
    tp_run(x, n, W1, b1, W2, b2, out, d_in, d_out, n_threads, nullptr);
}

// tmp ends holding the last row's hidden layer, as the row-by-row form left it.
void text_projection(const float* x, int32_t n, const float* W1, const float* b1, const float* W2,
                     const float* b2, float* tmp, float* out, int32_t d_in, int32_t d_out) {
    tp_run(x, n, W1, b1, W2, b2, out, d_in, d_out, 1, tmp);
}

void project_text_rows(const float* table, const int32_t* ids, int32_t n, const float* W1, const float* b1,
                       const float* W2, const float* b2, int32_t d_in, int32_t d_out, int n_threads, float* out) {
    std::vector<float> rows((size_t)n * d_in);
    for (int32_t i = 0; i < n; ++i)
        std::memcpy(&rows[(size_t)i * d_in], &table[(size_t)ids[i] * d_in], sizeof(float) * d_in);
    text_projection_parallel(rows.data(), n, W1, b1, W2, b2, out, d_in, d_out, n_threads);
}
