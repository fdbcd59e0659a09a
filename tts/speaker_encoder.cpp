#include "speaker_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"
#include "spk_conv.h"
#include "yd_env.h"
#include "yd_file.h"
#include "yd_ggml_ctx.h"
#include "ydrela_mel.h"

namespace {

constexpr size_t kBasisCount = 128 * 513;
constexpr int64_t kMelRows = 128;
constexpr int64_t kXvecDim = 1024;
constexpr int64_t kGroups = 8;
constexpr int64_t kGroupWidth = 64;
constexpr size_t kArenaBytes = 536870912;  // the most one forward pass may take
constexpr int kGraphNodes = 4096;
const int DIL[4] = {1, 2, 3, 4};

}  // namespace

// What the forward pass keeps from one encoding to the next: its tensors' buffer (the allocator
// reuses memory between intermediates, so the working set stays far below the arena bound), the
// executor's work buffer and the graph's description memory.
struct SpeakerForwardState {
    ggml_gallocr_t galloc = nullptr;
    std::vector<uint8_t> work;
    std::vector<uint8_t> meta;
};

namespace {

// The convolution kernels in F16, made once by the same cast the graph would apply on every pass,
// so the forward pass reads bit for bit the same kernels. The squeeze-and-excitation matrices stay
// F32. On failure the encoder keeps converting in the graph.
void make_kernels16(SpeakerEncoder* enc) {
    std::vector<std::pair<std::string, ggml_tensor*>> ws;
    size_t bytes = 0;
    for (const auto& kv : enc->tensors) {
        const std::string& n = kv.first;
        if (n.size() < 7 || n.compare(n.size() - 7, 7, ".weight") != 0 || n.find(".se_block.") != std::string::npos)
            continue;
        ws.emplace_back(n, kv.second);
        bytes = yd_size_add(bytes, GGML_PAD(ggml_nelements(kv.second) * sizeof(ggml_fp16_t), GGML_MEM_ALIGN));
    }
    if (ws.empty()) return;
    const size_t nodes = ws.size() < 16 ? 16 : ws.size();
    const size_t need = yd_size_add(bytes, ws.size() * ggml_tensor_overhead() + ggml_graph_overhead_custom(nodes, false) + 65536);
    void* mem = nullptr;
    ggml_context* ctx = yd_ggml_ctx_new(need, false, &mem);
    if (!ctx) return;
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, nodes, false);
    std::vector<ggml_tensor*> out;
    for (auto& w : ws) {
        out.push_back(ggml_cast(ctx, w.second, GGML_TYPE_F16));
        ggml_build_forward_expand(gf, out.back());
    }
    if (ggml_graph_compute_with_ctx(ctx, gf, enc->n_threads) != GGML_STATUS_SUCCESS) {
        yd_ggml_ctx_free(ctx, mem);
        return;
    }
    enc->ctx16 = ctx;
    enc->ctx16_mem = mem;
    for (size_t i = 0; i < ws.size(); ++i) enc->kernels16[ws[i].first] = out[i];
}

// The kernels once more, in the order our convolution node reads them (single precision, the values
// of the F16 kernels), so no pass rearranges them. With every one made, the F16 kernels are let go:
// the node reads the panels, and the graphs of ggml's own ops cast the F32 weights themselves.
// Without them (no room) the node rearranges as it goes.
void make_panels(SpeakerEncoder* enc) {
    size_t bytes = 0;
    for (const auto& kv : enc->kernels16) {
        const int64_t n = spk_conv_panels_size(kv.second);
        if (n > 0) bytes = yd_size_add(bytes, GGML_PAD((size_t)n * sizeof(float), GGML_MEM_ALIGN) + ggml_tensor_overhead());
    }
    if (bytes == 0) return;
    void* mem = nullptr;
    ggml_context* ctx = yd_ggml_ctx_new(yd_size_add(bytes, 65536), false, &mem);
    if (!ctx) return;
    for (const auto& kv : enc->kernels16) {
        const int64_t n = spk_conv_panels_size(kv.second);
        if (n <= 0) continue;
        ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
        if (spk_conv_panels_fill(kv.second, t)) enc->panels[kv.first] = t;
    }
    enc->ctx_panels = ctx;
    enc->ctx_panels_mem = mem;
    if (enc->panels.size() != enc->kernels16.size()) return;
    enc->kernels16.clear();
    yd_ggml_ctx_free(enc->ctx16, enc->ctx16_mem);
    enc->ctx16 = nullptr;
    enc->ctx16_mem = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Forward graph

struct Fwd {
    const SpeakerEncoder* enc;
    ggml_context* ctx;
    bool own;  // our convolution node and fused passes; else ggml's ops (the graph that sizes the arena)
    bool ok = true;
};

// The first missing or misshapen weight ends the pass: one line, then nothing more is built.
ggml_tensor* weight(Fwd& f, const std::string& name) {
    if (!f.ok) return nullptr;
    auto it = f.enc->tensors.find(name);
    if (it == f.enc->tensors.end()) {
        std::fprintf(stderr, "missing tensor %s\n", name.c_str());
        f.ok = false;
        return nullptr;
    }
    return it->second;
}

ggml_tensor* misfit(Fwd& f, const std::string& name, const ggml_tensor* w, const char* why) {
    std::fprintf(stderr, "spk_forward: %s [%lld, %lld, %lld, %lld] %s\n", name.c_str(), (long long)w->ne[0],
                 (long long)w->ne[1], (long long)w->ne[2], (long long)w->ne[3], why);
    f.ok = false;
    return nullptr;
}

ggml_tensor* over_time(ggml_context* ctx, ggml_tensor* v, int64_t T);

// Channel concatenation of two [time, channels] tensors. Channels are moved to the third dimension
// for the copy because ggml splits a concatenation across threads along that dimension only; the
// memory layout is the same.
ggml_tensor* cat_ch(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
    const int64_t T = a->ne[0];
    ggml_tensor* r = ggml_concat(ctx, ggml_reshape_3d(ctx, a, T, 1, a->ne[1]), ggml_reshape_3d(ctx, b, T, 1, b->ne[1]), 2);
    return ggml_reshape_2d(ctx, r, T, a->ne[1] + b->ne[1]);
}

// The pieces concatenated along channels, pairwise (each value is copied log2(n) times, not up to
// n - 1); a [1, C] piece beside longer ones is repeated over time first.
ggml_tensor* cat_pieces(ggml_context* ctx, std::vector<ggml_tensor*> xs) {
    int64_t T = 1;
    for (ggml_tensor* x : xs) T = std::max(T, x->ne[0]);
    for (ggml_tensor*& x : xs)
        if (x->ne[0] != T) x = over_time(ctx, x, T);
    while (xs.size() > 1) {
        std::vector<ggml_tensor*> next;
        for (size_t i = 0; i + 1 < xs.size(); i += 2) next.push_back(cat_ch(ctx, xs[i], xs[i + 1]));
        if (xs.size() % 2) next.push_back(xs.back());
        xs.swap(next);
    }
    return xs[0];
}

// xs: the input's channel pieces [time or 1, channels], in order. kw / cout: kernel width and
// output channels the graph requires (0: free). Kernel and input are taken at half precision: our
// node reads the kernel's panels made at load and rounds its input windows; ggml's ops take the F16
// kernel and round the input in im2col.
ggml_tensor* conv(Fwd& f, const std::vector<ggml_tensor*>& xs, const std::string& stem, int p, int d, bool relu_after,
                  int64_t kw = 0, int64_t cout = 0) {
    if (!f.ok) return nullptr;
    int64_t T = 1, C = 0;
    for (ggml_tensor* x : xs) {
        if (!x) return nullptr;
        T = std::max(T, x->ne[0]);
        C += x->ne[1];
    }
    const std::string wn = stem + ".weight";
    ggml_tensor* w = weight(f, wn);
    ggml_tensor* b = weight(f, stem + ".bias");
    if (!w || !b) return nullptr;
    if (w->ne[3] != 1) return misfit(f, wn, w, "is not a 1-D kernel");
    if (w->ne[1] != C) return misfit(f, wn, w, "does not match its input channels");
    if (kw && w->ne[0] != kw) return misfit(f, wn, w, "has the wrong kernel width");
    if (cout && w->ne[2] != cout) return misfit(f, wn, w, "has the wrong output channels");
    if (b->ne[0] != w->ne[2] || ggml_nelements(b) != w->ne[2])
        return misfit(f, stem + ".bias", b, "does not match the kernel");
    const int64_t out_len = T + 2 * p - (int64_t)d * (w->ne[0] - 1);
    if (out_len < 1) return misfit(f, wn, w, "is wider than the input");
    auto k16 = f.enc->kernels16.find(wn);
    if (f.own) {
        auto pn = f.enc->panels.find(wn);
        ggml_tensor* y = spk_conv_1d(f.ctx, xs.data(), (int)xs.size(), w, b, p, d, relu_after,
                                     pn != f.enc->panels.end() ? pn->second : nullptr);
        if (y) return y;
    }
    ggml_tensor* k = k16 != f.enc->kernels16.end() ? k16->second : ggml_cast(f.ctx, w, GGML_TYPE_F16);
    ggml_tensor* y = ggml_conv_1d(f.ctx, k, cat_pieces(f.ctx, xs), 1, p, d);
    y = ggml_add_inplace(f.ctx, y, ggml_reshape_2d(f.ctx, b, 1, b->ne[0]));
    return relu_after ? ggml_relu_inplace(f.ctx, y) : y;
}

// Statistics over time, one row (channel) per task slice. ggml computes these on one thread; the
// sums here are the same to the bit: each row summed in index order in double precision, rounded
// to single, then (for a mean) divided by the frame count in single precision. The fused kinds
// read m, mu and w in place and round every term as ggml's sub, sqr and mul would have stored it.
enum class RowStat {
    sum,           // sum of x
    mean,          // mean of x
    sq_dev_mean,   // mean of (x - mu)^2
    w_sum,         // sum of w * x
    w_sq_dev_sum,  // sum of (x - mu)^2 * w
};

// One term of a row's sum, rounded as ggml stores each intermediate.
template <RowStat what>
inline double stat_term(const float* x, const float* w, float m, int64_t i) {
    switch (what) {
        case RowStat::sum:
        case RowStat::mean:
            return (double)x[i];
        case RowStat::sq_dev_mean: {
            const float dv = x[i] - m;
            return (double)(dv * dv);
        }
        case RowStat::w_sum:
            return (double)(w[i] * x[i]);
        case RowStat::w_sq_dev_sum: {
            const float dv = x[i] - m;
            const float sq = dv * dv;
            return (double)(sq * w[i]);
        }
    }
    return 0.0;
}

// Rows [r0, r1), kRows at a time: each row's sum is one chain in index order, as ggml's, and the
// rows' chains interleave so the additions' latency overlaps.
template <RowStat what>
void row_stats(ggml_tensor* dst, int64_t r0, int64_t r1) {
    constexpr int kRows = 4;
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* mu = what == RowStat::sq_dev_mean || what == RowStat::w_sq_dev_sum ? dst->src[1] : nullptr;
    const ggml_tensor* w = what == RowStat::w_sum ? dst->src[1] : what == RowStat::w_sq_dev_sum ? dst->src[2] : nullptr;
    const int64_t n = x->ne[0];
    auto at = [](const ggml_tensor* t, int64_t r) { return (const float*)((const char*)t->data + r * t->nb[1]); };
    for (int64_t r = r0; r < r1; r += kRows) {
        const int rows = (int)std::min<int64_t>(kRows, r1 - r);
        const float* xr[kRows];
        const float* wr[kRows];
        float m[kRows];
        double sum[kRows];
        for (int j = 0; j < kRows; ++j) {
            const int64_t rr = r + std::min(j, rows - 1);  // short last batch: repeats its last row
            xr[j] = at(x, rr);
            wr[j] = w ? at(w, rr) : nullptr;
            m[j] = mu ? *at(mu, rr) : 0.0f;
            sum[j] = 0.0;
        }
        for (int64_t i = 0; i < n; ++i)
            for (int j = 0; j < kRows; ++j) sum[j] += stat_term<what>(xr[j], wr[j], m[j], i);
        for (int j = 0; j < rows; ++j) {
            float v = (float)sum[j];
            if (what == RowStat::mean || what == RowStat::sq_dev_mean) v /= (float)n;
            *(float*)((char*)dst->data + (r + j) * dst->nb[1]) = v;
        }
    }
}

void row_stat_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const int64_t rows = dst->src[0]->ne[1];
    const int64_t r0 = rows * ith / nth, r1 = rows * (ith + 1) / nth;
    switch ((RowStat)(uintptr_t)userdata) {
        case RowStat::sum: return row_stats<RowStat::sum>(dst, r0, r1);
        case RowStat::mean: return row_stats<RowStat::mean>(dst, r0, r1);
        case RowStat::sq_dev_mean: return row_stats<RowStat::sq_dev_mean>(dst, r0, r1);
        case RowStat::w_sum: return row_stats<RowStat::w_sum>(dst, r0, r1);
        case RowStat::w_sq_dev_sum: return row_stats<RowStat::w_sq_dev_sum>(dst, r0, r1);
    }
}

// x [T, C] (mu [1, C], w [T, C] where the kind reads them) -> [1, C].
ggml_tensor* row_stat(ggml_context* ctx, ggml_tensor* x, RowStat what, ggml_tensor* mu = nullptr,
                      ggml_tensor* w = nullptr) {
    ggml_tensor* args[3] = {x, nullptr, nullptr};
    int n = 1;
    if (mu) args[n++] = mu;
    if (w) args[n++] = w;
    return ggml_custom_4d(ctx, GGML_TYPE_F32, 1, x->ne[1], 1, 1, args, n, row_stat_op, GGML_N_TASKS_MAX,
                          (void*)(uintptr_t)what);
}

// out = t * gate + in, per channel gate [1, C]; both products rounded as ggml's mul and add store them.
void gate_residual_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* t = dst->src[0];
    const ggml_tensor* g = dst->src[1];
    const ggml_tensor* in = dst->src[2];
    const int64_t rows = t->ne[1], n = t->ne[0];
    for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) {
        const float* tr = (const float*)((const char*)t->data + r * t->nb[1]);
        const float* ir = (const float*)((const char*)in->data + r * in->nb[1]);
        const float gv = *(const float*)((const char*)g->data + r * g->nb[1]);
        float* out = (float*)((char*)dst->data + r * dst->nb[1]);
        for (int64_t i = 0; i < n; ++i) {
            const float u = tr[i] * gv;
            out[i] = u + ir[i];
        }
    }
}

// [1, C] -> [T, C], each channel's value at every frame; across the threads by channel.
void over_time_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* v = dst->src[0];
    const int64_t rows = dst->ne[1], n = dst->ne[0];
    for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) {
        const float x = *(const float*)((const char*)v->data + r * v->nb[1]);
        float* out = (float*)((char*)dst->data + r * dst->nb[1]);
        for (int64_t i = 0; i < n; ++i) out[i] = x;
    }
}

ggml_tensor* over_time(ggml_context* ctx, ggml_tensor* v, int64_t T) {
    ggml_tensor* args[1] = {v};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, T, v->ne[1], 1, 1, args, 1, over_time_op, GGML_N_TASKS_MAX, nullptr);
}

// Applied to fresh results only, so it can overwrite them.
ggml_tensor* relu(Fwd& f, ggml_tensor* x) { return x ? ggml_relu_inplace(f.ctx, x) : nullptr; }

// Width-1 kernel [1, in, out] applied to one column vector [in, 1], in F32.
ggml_tensor* dense_f32(Fwd& f, ggml_tensor* s, const std::string& stem, int64_t cout) {
    if (!s || !f.ok) return nullptr;
    const std::string wn = stem + ".weight";
    ggml_tensor* w = weight(f, wn);
    ggml_tensor* b = weight(f, stem + ".bias");
    if (!w || !b) return nullptr;
    if (w->ne[0] != 1 || w->ne[3] != 1) return misfit(f, wn, w, "has the wrong kernel width");
    if (w->ne[1] != s->ne[0]) return misfit(f, wn, w, "does not match its input channels");
    if (cout && w->ne[2] != cout) return misfit(f, wn, w, "has the wrong output channels");
    if (b->ne[0] != w->ne[2] || ggml_nelements(b) != w->ne[2])
        return misfit(f, stem + ".bias", b, "does not match the kernel");
    ggml_tensor* y = ggml_mul_mat(f.ctx, ggml_reshape_2d(f.ctx, w, w->ne[1], w->ne[2]), s);
    return ggml_add_inplace(f.ctx, y, b);
}

ggml_tensor* se_res2net_block(Fwd& f, ggml_tensor* in, int B) {
    if (!in || !f.ok) return nullptr;
    char pre[32];
    std::snprintf(pre, sizeof pre, "blocks.%d", B);
    const int d = DIL[B];
    ggml_context* ctx = f.ctx;

    ggml_tensor* h = conv(f, {in}, std::string(pre) + ".tdnn1.conv", 0, 1, true, 1, kGroups * kGroupWidth);
    if (!h) return nullptr;
    const int64_t T = h->ne[0];

    // Res2Net: every group after the first sees its own channels plus the previous group's output.
    std::vector<ggml_tensor*> ys(kGroups);
    for (int64_t g = 0; g < kGroups; ++g) {
        ggml_tensor* c = ggml_view_2d(ctx, h, T, kGroupWidth, h->nb[1], g * kGroupWidth * h->nb[1]);
        ys[g] = c;
        if (g >= 1) {
            char stem[80];
            std::snprintf(stem, sizeof stem, "%s.res2net_block.blocks.%d.conv", pre, (int)(g - 1));
            // group g's slice of h is read by this sum only
            ggml_tensor* xin = g == 1 ? c : ggml_add_inplace(ctx, c, ys[g - 1]);
            ys[g] = conv(f, {xin}, stem, d, d, true, 3, kGroupWidth);
            if (!ys[g]) return nullptr;
        }
    }
    // The groups y0 .. y7 are tdnn2's input, in channel order.
    ggml_tensor* t = conv(f, ys, std::string(pre) + ".tdnn2.conv", 0, 1, true, 1, in->ne[1]);
    if (!t) return nullptr;

    // Squeeze-and-excitation: one gate per channel, same at every frame.
    const int64_t C = t->ne[1];
    ggml_tensor* s = ggml_reshape_2d(ctx, row_stat(ctx, t, RowStat::mean), C, 1);
    ggml_tensor* z = relu(f, dense_f32(f, s, std::string(pre) + ".se_block.conv1", 0));
    ggml_tensor* g = dense_f32(f, z, std::string(pre) + ".se_block.conv2", C);
    if (!g) return nullptr;
    g = ggml_reshape_2d(ctx, ggml_sigmoid_inplace(ctx, g), 1, C);
    if (f.own) {
        ggml_tensor* args[3] = {t, g, in};
        return ggml_custom_4d(ctx, GGML_TYPE_F32, t->ne[0], C, 1, 1, args, 3, gate_residual_op, GGML_N_TASKS_MAX,
                              nullptr);
    }
    // t is read only by its mean, which the gate depends on
    ggml_tensor* u = ggml_mul_inplace(ctx, t, g);
    return ggml_add_inplace(ctx, u, in);
}

// sqrt(x + 1e-12), element-wise, over a fresh result.
ggml_tensor* safe_sqrt(Fwd& f, ggml_tensor* x) {
    return ggml_sqrt_inplace(f.ctx, ggml_scale_bias_inplace(f.ctx, x, 1.0f, 1e-12f));
}

struct Graph {
    ggml_tensor* x = nullptr;
    ggml_tensor* out[4] = {};
    ggml_tensor* v = nullptr;
    ggml_cgraph* gf = nullptr;
};

bool build(Fwd& f, int T, Graph& G) {
    ggml_context* ctx = f.ctx;
    G.x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, T, kMelRows);
    G.out[0] = conv(f, {G.x}, "blocks.0.conv", 2, 1, true);
    for (int B = 1; B <= 3; ++B) G.out[B] = se_res2net_block(f, G.out[B - 1], B);
    if (!f.ok || !G.out[3]) return false;

    ggml_tensor* m = conv(f, {G.out[1], G.out[2], G.out[3]}, "mfa.conv", 0, 1, true);
    if (!m) return false;

    // Attentive statistics pooling, statistics over time per channel (population variance).
    ggml_tensor* mu_g = row_stat(ctx, m, RowStat::mean);
    ggml_tensor* var_g = f.own ? row_stat(ctx, m, RowStat::sq_dev_mean, mu_g)
                               : row_stat(ctx, ggml_sqr_inplace(ctx, ggml_sub(ctx, m, mu_g)), RowStat::mean);
    ggml_tensor* sd_g = safe_sqrt(f, var_g);
    // The global statistics enter as [1, C] pieces standing for their values at every frame.
    ggml_tensor* a = conv(f, {m, mu_g, sd_g}, "asp.tdnn.conv", 0, 1, true, 1);
    if (!a) return false;
    a = ggml_tanh_inplace(ctx, a);
    ggml_tensor* e = conv(f, {a}, "asp.conv", 0, 1, false, 1, m->ne[1]);
    if (!e) return false;
    ggml_tensor* w = ggml_soft_max(ctx, e);  // rows are time: one softmax per channel
    ggml_tensor* mu = f.own ? row_stat(ctx, m, RowStat::w_sum, nullptr, w) : row_stat(ctx, ggml_mul(ctx, w, m), RowStat::sum);
    ggml_tensor* var = f.own ? row_stat(ctx, m, RowStat::w_sq_dev_sum, mu, w)
                             : row_stat(ctx, ggml_mul_inplace(ctx, ggml_sqr_inplace(ctx, ggml_sub(ctx, m, mu)), w), RowStat::sum);
    ggml_tensor* sd = safe_sqrt(f, var);

    G.v = conv(f, {mu, sd}, "fc", 0, 1, false, 1, kXvecDim);
    if (!G.v) return false;

    G.gf = ggml_new_graph_custom(ctx, kGraphNodes, false);
    ggml_build_forward_expand(G.gf, G.v);
    for (ggml_tensor* o : G.out) ggml_build_forward_expand(G.gf, o);
    return true;
}

void dump_if_env(const char* var, const ggml_tensor* t) {
    const char* path = std::getenv(var);
    if (!path) return;
    yd_write_file(path, t->data, ggml_nbytes(t));  // a debugging aid: silent either way
}

std::vector<float> spk_forward(SpeakerEncoder* enc, const std::vector<float>& mel, int T) {
    std::vector<float> result;
    if (T < 1 || mel.size() < (size_t)kMelRows * (size_t)T) return result;

    // Dry pass without data, over ggml's own ops: checks every weight and shape, and sizes the
    // arena, before anything can abort inside ggml. The real pass needs less, but the longest input
    // it accepts stays the one this graph fits.
    {
        const size_t meta = ggml_tensor_overhead() * kGraphNodes * 2 + ggml_graph_overhead_custom(kGraphNodes, false);
        ggml_init_params ip = {meta, nullptr, true};
        ggml_context* dry = ggml_init(ip);
        Fwd f{enc, dry, false};
        Graph G;
        const bool ok = build(f, T, G);
        const size_t need = ok ? yd_ggml_ctx_need(dry, G.gf, enc->n_threads) : 0;
        ggml_free(dry);
        if (!ok) return result;
        if (need > kArenaBytes) {
            std::fprintf(stderr, "spk_forward: %d mel frames need %zu bytes, more than the %zu-byte arena\n", T,
                         need, kArenaBytes);
            return result;
        }
    }

    if (!enc->fwd) enc->fwd = new SpeakerForwardState();
    SpeakerForwardState& st = *enc->fwd;
    if (!st.galloc) st.galloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
    const size_t meta = ggml_tensor_overhead() * kGraphNodes * 2 + ggml_graph_overhead_custom(kGraphNodes, false);
    if (st.meta.size() < meta) st.meta.resize(meta);
    ggml_init_params ip = {meta, st.meta.data(), true};
    ggml_context* ctx = st.galloc ? ggml_init(ip) : nullptr;
    if (!ctx) {
        std::fprintf(stderr, "spk_forward: arena of %zu bytes FAIL\n", kArenaBytes);
        return result;
    }
    Fwd f{enc, ctx, true};
    Graph G;
    if (build(f, T, G)) {
        // The allocator lends memory from one intermediate to the next; the input and the five
        // results it must keep are marked.
        // In-place results are views: what they view must be kept too.
        auto keep = [](ggml_tensor* t) {
            for (; t; t = t->view_src) ggml_set_output(t);
        };
        ggml_set_input(G.x);
        keep(G.v);
        for (ggml_tensor* o : G.out) keep(o);
        if (!ggml_gallocr_alloc_graph(st.galloc, G.gf)) {
            std::fprintf(stderr, "spk_forward: arena of %zu bytes FAIL\n", ggml_gallocr_get_buffer_size(st.galloc, 0));
        } else {
            std::memcpy(G.x->data, mel.data(), sizeof(float) * (size_t)kMelRows * (size_t)T);
            ggml_cplan plan = ggml_graph_plan(G.gf, enc->n_threads, nullptr);
            if (st.work.size() < plan.work_size) st.work.resize(plan.work_size);
            plan.work_data = plan.work_size ? st.work.data() : nullptr;
            if (ggml_graph_compute(G.gf, &plan) == GGML_STATUS_SUCCESS) {
                dump_if_env("YDTTS_DUMP_B0", G.out[0]);
                dump_if_env("YDTTS_DUMP_B1", G.out[1]);
                dump_if_env("YDTTS_DUMP_B2", G.out[2]);
                dump_if_env("YDTTS_DUMP_B3", G.out[3]);
                const float* v = (const float*)G.v->data;
                result.assign(v, v + kXvecDim);
            } else {
                std::fprintf(stderr, "spk_forward: compute FAIL\n");
            }
        }
    }
    ggml_free(ctx);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Reference WAV reading

uint16_t le16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24); }

// Samples of the data chunk as read; samples past the end of the file read as silence without being
// materialised, so a header that declares far more data than the file holds costs nothing.
struct PcmView {
    std::vector<uint8_t> bytes;
    int bps = 2;
    size_t n = 0;  // declared sample count after the cap
    float at(size_t i) const {
        const size_t o = i * (size_t)bps;
        if (o + (size_t)bps > bytes.size()) return 0.0f;
        const uint8_t* p = bytes.data() + o;
        if (bps == 2) return (float)(int16_t)le16(p) * (1.0f / 32768.0f);
        int32_t s = (int32_t)((uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16));
        if (s & 0x800000) s -= 0x1000000;
        return (float)s * (1.0f / 8388608.0f);
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------

SpeakerEncoder* speaker_encoder_load(const char* gguf_path, const char* mel_basis_path) {
    SpeakerEncoder* enc = new SpeakerEncoder();
    enc->n_threads = 6;

    ggml_context* meta = nullptr;
    gguf_init_params gp = {true, &meta};
    gguf_context* g = gguf_init_from_file(gguf_path, gp);
    if (!g) {
        std::fprintf(stderr, "gguf open %s FAIL\n", gguf_path);
        delete enc;
        return nullptr;
    }

    FILE* fp = nullptr;
    auto fail = [&]() -> SpeakerEncoder* {
        if (fp) std::fclose(fp);
        gguf_free(g);
        ggml_free(meta);
        speaker_encoder_free(enc);
        return nullptr;
    };

    fp = std::fopen(gguf_path, "rb");
    if (!fp) {
        std::fprintf(stderr, "speaker_encoder_load: reopen %s FAIL\n", gguf_path);
        return fail();
    }
    std::fseek(fp, 0, SEEK_END);
    const long long file_size = (long long)ftello(fp);
    const size_t data_off = gguf_get_data_offset(g);

    // The context is sized from the tensors that lie inside the file; one that does not is a short
    // read, reported when the walk reaches it, before anything is allocated for it.
    const int64_t n = gguf_get_n_tensors(g);
    auto in_file = [&](int64_t i) {
        const unsigned long long end =
            (unsigned long long)data_off + gguf_get_tensor_offset(g, i) + gguf_get_tensor_size(g, i);
        return file_size >= 0 && end <= (unsigned long long)file_size;
    };
    // Types the walk refuses count for nothing either.
    auto loadable = [&](int64_t i) {
        const ggml_type type = gguf_get_tensor_type(g, i);
        return in_file(i) && (type == GGML_TYPE_F16 || type == GGML_TYPE_F32);
    };
    size_t need = yd_size_add(1048576, yd_size_mul((size_t)n, ggml_tensor_overhead() + GGML_MEM_ALIGN));
    for (int64_t i = 0; i < n; ++i)
        if (loadable(i))
            need = yd_size_add(need, yd_size_mul(4, (size_t)ggml_nelements(ggml_get_tensor(meta, gguf_get_tensor_name(g, i)))));
    // Weights larger than the memory left fail the load here, not inside ggml_init.
    enc->ctx = yd_ggml_ctx_new(need, false, &enc->ctx_mem);
    if (!enc->ctx) {
        std::fprintf(stderr, "speaker_encoder_load: cannot allocate %zu bytes for the weights of %s\n", need, gguf_path);
        return fail();
    }

    std::vector<uint8_t> buf;
    for (int64_t i = 0; i < n; ++i) {
        const char* name = gguf_get_tensor_name(g, i);
        const ggml_tensor* src = ggml_get_tensor(meta, name);
        const ggml_type type = gguf_get_tensor_type(g, i);
        const size_t size = gguf_get_tensor_size(g, i);
        if (!in_file(i)) {
            std::fprintf(stderr, "read fail %s\n", name);
            return fail();
        }
        buf.resize(size);
        if (fseeko(fp, (off_t)(data_off + gguf_get_tensor_offset(g, i)), SEEK_SET) != 0 ||
            std::fread(buf.data(), 1, size, fp) != size) {
            std::fprintf(stderr, "read fail %s\n", name);
            return fail();
        }
        if (type != GGML_TYPE_F16 && type != GGML_TYPE_F32) {
            std::fprintf(stderr, "type %s not supported\n", ggml_type_name(type));
            return fail();
        }
        // every extent kept: ggml_n_dims stops at the last one above 1 and would drop a zero
        ggml_tensor* t = ggml_new_tensor(enc->ctx, GGML_TYPE_F32, GGML_MAX_DIMS, src->ne);
        ggml_set_name(t, name);
        if (type == GGML_TYPE_F16)
            ggml_fp16_to_fp32_row((const ggml_fp16_t*)buf.data(), (float*)t->data, ggml_nelements(t));
        else if (size)  // an empty tensor has no bytes to copy (and its buffer no address)
            std::memcpy(t->data, buf.data(), size);
        enc->tensors[name] = t;
    }
    std::fclose(fp);
    fp = nullptr;
    gguf_free(g);
    ggml_free(meta);
    g = nullptr;
    meta = nullptr;

    enc->mel_basis.assign(kBasisCount, 0.0f);
    FILE* mf = std::fopen(mel_basis_path, "rb");
    if (!mf) {
        std::fprintf(stderr, "speaker_encoder_load: open %s FAIL\n", mel_basis_path);
        speaker_encoder_free(enc);
        return nullptr;
    }
    const size_t got = std::fread(enc->mel_basis.data(), sizeof(float), kBasisCount, mf);
    std::fclose(mf);
    if (got != kBasisCount) {
        std::fprintf(stderr, "speaker_encoder_load: read %s FAIL\n", mel_basis_path);
        speaker_encoder_free(enc);
        return nullptr;
    }

    enc->n_threads = yd_env_int("YDTTS_SPK_THREADS", enc->n_threads);
    make_kernels16(enc);
    make_panels(enc);
    return enc;
}

void speaker_encoder_free(SpeakerEncoder* enc) {
    if (!enc) return;
    yd_ggml_ctx_free(enc->ctx, enc->ctx_mem);
    yd_ggml_ctx_free(enc->ctx16, enc->ctx16_mem);
    yd_ggml_ctx_free(enc->ctx_panels, enc->ctx_panels_mem);
    if (enc->fwd) {
        if (enc->fwd->galloc) ggml_gallocr_free(enc->fwd->galloc);
        delete enc->fwd;
    }
    delete enc;
}

std::vector<float> speaker_encoder_encode_waveform(SpeakerEncoder* enc, const std::vector<float>& wave) {
    if (!enc) return {};
    int T = 0;
    const std::vector<float> mel =
        ydrela_mel::compute(wave, enc->mel_basis, ydrela_mel::config_qwen3_tts_speaker(), T);
    if (mel.empty() || T < 1) return {};
    return spk_forward(enc, mel, T);
}

std::vector<float> speaker_encoder_encode_wav(SpeakerEncoder* enc, const char* wav_path) {
    FILE* fp = std::fopen(wav_path, "rb");
    if (!fp) {
        std::fprintf(stderr, "open %s FAIL\n", wav_path);
        return {};
    }
    uint8_t hdr[12];
    if (std::fread(hdr, 1, 12, fp) != 12 || std::memcmp(hdr, "RIFF", 4) != 0 || std::memcmp(hdr + 8, "WAVE", 4) != 0) {
        std::fprintf(stderr, "not a RIFF/WAVE file\n");
        std::fclose(fp);
        return {};
    }

    int channels = 0, bits = 0;
    uint32_t rate = 0;
    long data_off = -1;
    uint32_t data_size = 0;
    for (;;) {
        uint8_t ch[8];
        if (std::fread(ch, 1, 8, fp) != 8) break;
        const uint32_t size = le32(ch + 4);
        if (std::memcmp(ch, "fmt ", 4) == 0) {
            // Only the first 16 bytes matter; a shorter body leaves the fields past its end at 0.
            uint8_t body[16] = {0};
            const size_t want = size < 16 ? size : 16;
            const size_t got = std::fread(body, 1, want, fp);
            channels = le16(body + 2);
            rate = le32(body + 4);
            bits = le16(body + 14);
            if (got != want) break;
            if (size > 16 && fseeko(fp, (off_t)(size - 16), SEEK_CUR) != 0) break;
        } else if (std::memcmp(ch, "data", 4) == 0) {
            data_off = std::ftell(fp);
            data_size = size;
            break;
        } else if (fseeko(fp, (off_t)size, SEEK_CUR) != 0) {
            break;
        }
        if ((size & 1u) && fseeko(fp, 1, SEEK_CUR) != 0) break;
    }
    if (data_off < 0 || (bits != 16 && bits != 24) || (channels != 1 && channels != 2) || rate == 0) {
        std::fprintf(stderr, "WAV must be 16/24-bit mono/stereo (got ch=%d bps=%d sr=%u data_off=%ld)\n", channels,
                     bits, rate, data_off);
        std::fclose(fp);
        return {};
    }

    PcmView pcm;
    pcm.bps = bits / 8;
    const uint64_t cap = (uint64_t)15 * rate * (uint64_t)channels;
    pcm.n = (size_t)std::min<uint64_t>(data_size / (uint32_t)pcm.bps, cap);
    // Read what the file holds of the declared samples; the rest is silence.
    std::fseek(fp, 0, SEEK_END);
    const long long file_end = (long long)ftello(fp);
    const long long avail = file_end > data_off ? file_end - data_off : 0;
    const size_t want = (size_t)std::min<long long>((long long)(pcm.n * (size_t)pcm.bps), avail);
    pcm.bytes.resize(want);
    if (fseeko(fp, (off_t)data_off, SEEK_SET) == 0)
        pcm.bytes.resize(std::fread(pcm.bytes.data(), 1, want, fp));
    else
        pcm.bytes.clear();
    std::fclose(fp);

    const size_t F = channels == 2 ? pcm.n / 2 : pcm.n;
    auto mono = [&](size_t i) -> float {
        if (channels == 1) return pcm.at(i);
        return (pcm.at(2 * i) + pcm.at(2 * i + 1)) * 0.5f;
    };

    std::vector<float> wave;
    if (rate != 24000 && F >= 2) {
        const double ratio = 24000.0 / (double)rate;
        const size_t N = (size_t)(ratio * (double)F);
        if (N == 0) return {};
        wave.resize(N);
        for (size_t i = 0; i < N; ++i) {
            const double src = (double)i / ratio;
            const size_t i0 = (size_t)src;
            const size_t i1 = i0 + 1 < F ? i0 + 1 : i0;
            const double frac = src - (double)i0;
            const float w0 = (float)(1.0 - frac);
            const float w1 = (float)frac;
            wave[i] = mono(i0) * w0 + mono(i1) * w1;
        }
        rate = 24000;
    } else {
        wave.resize(F);
        for (size_t i = 0; i < F; ++i) wave[i] = mono(i);
    }
    if (wave.empty()) return {};
    if (rate != 24000) std::fprintf(stderr, "speaker_encoder_encode_wav: sample rate %d != 24000\n", (int)rate);
    return speaker_encoder_encode_waveform(enc, wave);
}

#ifdef YDRELA_SPK_EMBED_TOOL_MAIN
// spk_embed_tool: reference WAV -> raw float32 x-vector file. Every line goes to stderr.
int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <speaker_encoder.gguf> <mel_basis.bin> <ref.wav> <out_xvector.bin>\n", argv[0]);
        return 1;
    }
    SpeakerEncoder* enc = speaker_encoder_load(argv[1], argv[2]);
    if (!enc) return 2;
    std::vector<float> v = speaker_encoder_encode_wav(enc, argv[3]);
    if (v.empty()) {
        speaker_encoder_free(enc);
        return 3;
    }
    if (!yd_write_file(argv[4], v.data(), sizeof(float) * v.size())) {
        std::fprintf(stderr, "open %s FAIL\n", argv[4]);
        speaker_encoder_free(enc);
        return 4;
    }
    float sq = 0.0f;
    for (float x : v) sq += x * x;
    std::fprintf(stderr, "x_vector norm=%.3f -> %s\n", (double)std::sqrt(sq), argv[4]);
    speaker_encoder_free(enc);
    return 0;
}
#endif
