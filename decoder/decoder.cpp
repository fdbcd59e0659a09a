#include "decoder.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>

#include "dec_linear.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "gguf_loader.h"
#include "voc_conv.h"
#include "yd_clock.h"
#include "yd_cpu.h"
#include "yd_env.h"
#include "yd_file.h"
#include "yd_ggml_ctx.h"

namespace ydrela {
namespace tts {

namespace {

constexpr const char* KEY_PREFIX = "qwen3-tts-decoder-12hz.";
constexpr int N_CODEBOOKS = 16;
constexpr int DW_KERNEL = 7;
constexpr int VOC_KERNEL = 7;
constexpr int UNIT_DILATIONS[3] = {1, 3, 9};
constexpr float LN_EPS = 1e-6f;

// Never more than the cores of the process's CPU mask: a process pinned to 4 cores would
// otherwise run 8 threads spinning against each other at every graph node.
int stage_threads() {
    const int n = yd_env_int("GGML_NUM_THREADS", 8);
    return yd_cap_threads(n > 0 ? n : 8);
}

// A caller's thread count, or the environment's when it gives none.
int resolve_threads(int n_threads) { return n_threads > 0 ? yd_cap_threads(n_threads) : stage_threads(); }

// One stage's graph: a metadata-only context, the host data of its inputs, and after run_cpu the
// compute buffer that the graph allocator sized for this very graph (so for this T).
struct StageGraph {
    ggml_context* ctx = nullptr;
    ggml_cgraph* gf = nullptr;
    ggml_gallocr_t galloc = nullptr;
    ggml_backend_t cpu = nullptr;
    std::vector<std::pair<ggml_tensor*, std::vector<float>>> in_f32;
    std::vector<std::pair<ggml_tensor*, std::vector<int32_t>>> in_i32;

    StageGraph(size_t graph_nodes, size_t meta_bytes = 0) {
        if (meta_bytes == 0) meta_bytes = 2 * graph_nodes * ggml_tensor_overhead();
        ggml_init_params p{meta_bytes + ggml_graph_overhead_custom(graph_nodes, false), nullptr, true};
        ctx = ggml_init(p);
        gf = ggml_new_graph_custom(ctx, graph_nodes, false);
    }
    ~StageGraph() {
        if (cpu) ggml_backend_free(cpu);
        if (galloc) ggml_gallocr_free(galloc);
        if (ctx) ggml_free(ctx);
    }
    StageGraph(const StageGraph&) = delete;
    StageGraph& operator=(const StageGraph&) = delete;

    ggml_tensor* input_f32(std::vector<float> data, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1) {
        ggml_tensor* t = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ne0, ne1, ne2);
        ggml_set_input(t);
        in_f32.emplace_back(t, std::move(data));
        return t;
    }
    ggml_tensor* input_i32(std::vector<int32_t> data) {
        ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, (int64_t)data.size());
        ggml_set_input(t);
        in_i32.emplace_back(t, std::move(data));
        return t;
    }
    void upload_inputs() {
        for (auto& in : in_f32) ggml_backend_tensor_set(in.first, in.second.data(), 0, ggml_nbytes(in.first));
        for (auto& in : in_i32) ggml_backend_tensor_set(in.first, in.second.data(), 0, ggml_nbytes(in.first));
    }

    // Allocates the graph in host memory and computes it on the CPU with n_threads.
    bool run_cpu(int n_threads, const char* stage) {
        galloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
        if (!galloc || !ggml_gallocr_alloc_graph(galloc, gf)) {
            std::fprintf(stderr, "Decoder::forward: %s: compute buffer allocation FAIL\n", stage);
            return false;
        }
        for (int i = 0; i < ggml_graph_n_nodes(gf); ++i)
            if (ggml_tensor* n = ggml_graph_node(gf, i); n->buffer) {
                buffer_hint_huge_pages(n->buffer);
                break;
            }
        upload_inputs();
        cpu = ggml_backend_cpu_init();
        if (!cpu) {
            std::fprintf(stderr, "Decoder::forward: %s: CPU backend init FAIL\n", stage);
            return false;
        }
        ggml_backend_cpu_set_n_threads(cpu, n_threads);
        if (ggml_backend_graph_compute(cpu, gf) != GGML_STATUS_SUCCESS) {
            std::fprintf(stderr, "Decoder::forward: %s: graph compute FAIL\n", stage);
            return false;
        }
        return true;
    }
};

std::vector<float> read_f32(ggml_tensor* t) {
    std::vector<float> v((size_t)ggml_nelements(t));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// ---- fused CPU kernels of the upsampling stage's transposed convolutions -------------------------
// (The vocoder's convolutions are nodes of their own: voc_conv.h.) The plain chain of ggml
// operations is kept for back-ends other than the CPU.

inline void split(int64_t n, int ith, int nth, int64_t* i0, int64_t* i1) {
    const int64_t per = (n + nth - 1) / nth;
    *i0 = std::min<int64_t>(n, per * ith);
    *i1 = std::min<int64_t>(n, *i0 + per);
}

inline const float* f32_at(const ggml_tensor* t, int64_t i1) { return (const float*)((const char*)t->data + i1 * t->nb[1]); }

// A transposed convolution's weight W [K, Cout, Cin] rearranged for its matrix product as
// Wp [Cin, K*Cout] in single precision: with r = k + K*co, W[r + R*ci] -> Wp[ci + Cin*r], a plain
// transpose of an R x Cin matrix, done in tiles (ggml's generic permuted copy walks it element by
// element). F16 weights are widened on the way, exactly. This call does tiles b0 .. b1-1 of
// TRANSPOSE_TILE rows of Wp.
constexpr int64_t TRANSPOSE_TILE = 32;

int64_t transpose_weight_tiles(const ggml_tensor* W) { return (W->ne[0] * W->ne[1] + TRANSPOSE_TILE - 1) / TRANSPOSE_TILE; }

void transpose_weight(const ggml_tensor* W, float* out, int64_t b0, int64_t b1) {
    const int64_t R = W->ne[0] * W->ne[1], Cin = W->ne[2];
    constexpr int64_t TILE = TRANSPOSE_TILE;
    for (int64_t rb = b0 * TILE; rb < std::min(R, b1 * TILE); rb += TILE) {
        const int64_t re = std::min(R, rb + TILE);
        for (int64_t cb = 0; cb < Cin; cb += TILE) {
            const int64_t ce = std::min(Cin, cb + TILE);
            if (W->type == GGML_TYPE_F32) {
                const float* in = (const float*)W->data;
                for (int64_t r = rb; r < re; ++r)
                    for (int64_t ci = cb; ci < ce; ++ci) out[ci + Cin * r] = in[r + R * ci];
            } else {
                const ggml_fp16_t* in = (const ggml_fp16_t*)W->data;
                for (int64_t r = rb; r < re; ++r)
                    for (int64_t ci = cb; ci < ce; ++ci) out[ci + Cin * r] = ggml_fp16_to_fp32(in[r + R * ci]);
            }
        }
    }
}

// The same inside a graph, for a weight that was not rearranged at load.
void op_transpose_weight(ggml_tensor* dst, int ith, int nth, void*) {
    int64_t b0, b1;
    split(transpose_weight_tiles(dst->src[0]), ith, nth, &b0, &b1);
    transpose_weight(dst->src[0], (float*)dst->data, b0, b1);
}

// Overlap-add of a transposed convolution plus its bias. Z [K*Cout, Tin] holds every tap:
// Z[t][k + K*co] = sum over ci of x[t][ci] W[k][co][ci]. Output frame f = i*s + r of channel co sums
// the taps k = j*s + r of input frames i - j, j ascending, then adds the bias: y [keep, Cout].
void op_overlap_add_tc(ggml_tensor* dst, int ith, int nth, void* ud) {
    const int s = (int)(intptr_t)ud;
    const ggml_tensor* Z = dst->src[0];
    const float* b = (const float*)dst->src[1]->data;
    const int64_t Tin = Z->ne[1], keep = dst->ne[0], Cout = dst->ne[1], K = Z->ne[0] / Cout;
    int64_t c0, c1;
    split(Cout, ith, nth, &c0, &c1);
    // tiles of input frames, so that the rows of Z a tile reads stay in cache across its channels
    constexpr int64_t TILE = 64;
    for (int64_t f0 = 0; f0 < keep; f0 += TILE * s)
    for (int64_t co = c0; co < c1; ++co) {
        float* yr = (float*)f32_at(dst, co);
        for (int64_t f = f0, f1 = std::min(keep, f0 + TILE * s); f < f1; ++f) {
            const int64_t i = f / s, r = f % s;
            float v = 0.0f;
            bool any = false;
            for (int64_t j = 0, k = r; k < K; ++j, k += s) {
                const int64_t t = i - j;
                if (t < 0) break;
                if (t >= Tin) continue;
                const float z = f32_at(Z, t)[k + K * co];
                v = any ? v + z : z;
                any = true;
            }
            yr[f] = v + b[co];
        }
    }
}

// The upsampling blocks' depthwise causal convolution with its bias, over x [C, frames] (channels
// fastest) as the block holds it, into y [C, F]: output frame f of channel c sums, from 0 and over
// the taps in order, x's frame f + L - (k_max - k) times tap k (zero before x's first frame), then
// adds the bias; x's first L frames are context. Threads take runs of frames; within a frame the
// channels run side by side, so that no transposed copy of x is made for it.
void op_depthwise_cf(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* W = dst->src[1];  // F32 [K, 1, C]
    const float* b = (const float*)dst->src[2]->data;
    const int64_t C = dst->ne[0], F = dst->ne[1], K = W->ne[0], L = x->ne[1] - F;
    thread_local std::vector<float> wt;  // taps k of every channel side by side
    wt.resize((size_t)(K * C));
    const float* w = (const float*)W->data;
    for (int64_t c = 0; c < C; ++c)
        for (int64_t k = 0; k < K; ++k) wt[(size_t)(k * C + c)] = w[c * K + k];
    int64_t f0, f1;
    split(F, ith, nth, &f0, &f1);
    for (int64_t f = f0; f < f1; ++f) {
        float* o = (float*)f32_at(dst, f);
        for (int64_t c = 0; c < C; ++c) o[c] = 0.0f;
        for (int64_t k = 0; k < K; ++k) {
            const int64_t t = f + L - (K - 1) + k;
            if (t < 0) continue;
            const float* xr = f32_at(x, t);
            const float* wk = wt.data() + k * C;
            for (int64_t c = 0; c < C; ++c) o[c] = std::fma(xr[c], wk[c], o[c]);
        }
        for (int64_t c = 0; c < C; ++c) o[c] = o[c] + b[c];
    }
}

// The same overlap-add into y [Cout, keep] (channels fastest), as the upsampling blocks hold their
// activations; threads own runs of frames.
void op_overlap_add_cf(ggml_tensor* dst, int ith, int nth, void* ud) {
    const int s = (int)(intptr_t)ud;
    const ggml_tensor* Z = dst->src[0];
    const float* b = (const float*)dst->src[1]->data;
    const int64_t Tin = Z->ne[1], Cout = dst->ne[0], keep = dst->ne[1], K = Z->ne[0] / Cout;
    int64_t f0, f1;
    split(keep, ith, nth, &f0, &f1);
    for (int64_t f = f0; f < f1; ++f) {
        const int64_t i = f / s, r = f % s;
        float* yr = (float*)f32_at(dst, f);
        bool any = false;
        for (int64_t j = 0, k = r; k < K; ++j, k += s) {
            const int64_t t = i - j;
            if (t < 0) break;
            if (t >= Tin) continue;
            const float* z = f32_at(Z, t) + k;
            if (any)
                for (int64_t co = 0; co < Cout; ++co) yr[co] = yr[co] + z[K * co];
            else
                for (int64_t co = 0; co < Cout; ++co) yr[co] = z[K * co];
            any = true;
        }
        if (!any)
            for (int64_t co = 0; co < Cout; ++co) yr[co] = 0.0f;
        for (int64_t co = 0; co < Cout; ++co) yr[co] = yr[co] + b[co];
    }
}

// Graph-building steps shared by the stages. Weights are read by name from the decoder's map
// (checked by check_model before any graph is built) and widened to F32 when stored as F16, so
// that every activation stays in single precision whatever the weight type.
struct Builder {
    ggml_context* ctx;
    const Decoder& dec;
    bool fused;         // fused CPU kernels and nodes of our own (graphs computed on the CPU only)
    StageGraph* graph;  // owner of the custom operations' parameters

    const GgufTensorMap* weights = nullptr;  // stages 1-4: the decoder's cpu_weights(); null: all weights

    ggml_tensor* raw(const std::string& name) const { return (weights ? *weights : dec.tensors).at(name); }
    ggml_tensor* w(const std::string& name) const {
        ggml_tensor* t = raw(name);
        return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
    }
    // A bias or per-channel vector [n] seen as [1, n], for the frames-fastest layout.
    ggml_tensor* per_channel_tc(const std::string& name) const {
        ggml_tensor* b = w(name);
        return ggml_reshape_2d(ctx, b, 1, ggml_nelements(b));
    }
    ggml_tensor* linear(ggml_tensor* x, const std::string& wname, const std::string& bname) const {
        ggml_tensor* bias = bname.empty() ? nullptr : w(bname);
        if (fused)
            if (ggml_tensor* y = dec_linear(ctx, raw(wname), x, bias)) return y;
        ggml_tensor* y = ggml_mul_mat(ctx, w(wname), x);
        return bias ? ggml_add(ctx, y, bias) : y;
    }
    // [frames, C] <-> [C, frames], made contiguous.
    ggml_tensor* transpose(ggml_tensor* x) const { return ggml_cont(ctx, ggml_transpose(ctx, x)); }

    // Convolution over x [Tin, Cin] with W [K, Cin, Cout], stride 1, dilation d, with `pad` zero
    // frames in front of x, keeping the first `keep` output frames: y [keep, Cout].
    // The zero frames come from im2col's own padding (it pads both ends; the frames it adds at the
    // end only produce output frames beyond `keep`, which are never multiplied).
    ggml_tensor* conv_tc(ggml_tensor* x, const std::string& wname, int64_t pad, int d, int64_t keep) const {
        ggml_tensor* W = raw(wname);
        const int64_t K = W->ne[0], Cin = W->ne[1], Cout = W->ne[2];
        ggml_tensor* Wf = w(wname);
        ggml_tensor* cols;
        if (K == 1 && pad == 0) {
            // im2col of a 1-wide kernel is a transpose; ggml's transpose copy is the faster one
            cols = transpose(x);  // [Cin, Tin]
        } else {
            cols = ggml_im2col(ctx, W, x, 1, 0, (int)pad, 0, d, 0, false, GGML_TYPE_F32);  // [K*Cin, Tout]
            cols = ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1]);
        }
        // keep the first `keep` columns: a contiguous prefix
        if (cols->ne[1] != keep) cols = ggml_view_2d(ctx, cols, cols->ne[0], keep, cols->nb[1], 0);
        return ggml_mul_mat(ctx, cols, ggml_reshape_2d(ctx, Wf, K * Cin, Cout));  // [keep, Cout]
    }

    // Transposed convolution of x [Tin, Cin] with W [K, Cout, Cin], stride s, keeping the first
    // `keep` output frames of (Tin - 1) * s + K. One matrix product gives every (k, cout) tap of
    // every input frame; the taps are then interleaved into output frames and overlap-added.
    ggml_tensor* convtr_tc(ggml_tensor* x, const std::string& wname, int s, int64_t keep) const {
        ggml_tensor* W = raw(wname);
        const int64_t K = W->ne[0], Cout = W->ne[1], Cin = W->ne[2], Tin = x->ne[0];
        ggml_tensor* Wp = ggml_permute(ctx, W, 1, 2, 0, 3);  // [Cin, K, Cout]
        Wp = W->type == GGML_TYPE_F32 ? ggml_cont(ctx, Wp) : ggml_cast(ctx, Wp, GGML_TYPE_F32);
        ggml_tensor* Z = ggml_mul_mat(ctx, transpose(x), ggml_reshape_2d(ctx, Wp, Cin, K * Cout));  // [Tin, K*Cout]
        const int64_t m = (K + s - 1) / s;
        Z = ggml_reshape_3d(ctx, Z, Tin, K, Cout);
        if (m * s != K) Z = ggml_pad(ctx, Z, 0, (int)(m * s - K), 0, 0);
        Z = ggml_reshape_4d(ctx, Z, Tin, s, m, Cout);
        ggml_tensor* Zp = ggml_cont(ctx, ggml_permute(ctx, Z, 1, 0, 2, 3));  // [s, Tin, m, Cout]
        ggml_tensor* y = nullptr;
        for (int64_t j = 0; j < m; ++j) {
            const int64_t len = std::min<int64_t>(s * Tin, keep - j * s);
            if (len <= 0) break;
            // output frame (t + j) * s + r receives tap j * s + r of input frame t
            ggml_tensor* v = ggml_view_2d(ctx, Zp, len, Cout, Zp->nb[3], (size_t)j * Zp->nb[2]);
            if (j > 0 || len < keep) v = ggml_pad_ext(ctx, v, (int)(j * s), (int)(keep - j * s - len), 0, 0, 0, 0, 0, 0);
            y = y ? ggml_add(ctx, y, v) : v;
        }
        if (!ggml_is_contiguous(y)) y = ggml_cont(ctx, y);
        return y;  // [keep, Cout]
    }

    // x [L + T, C]: the first L frames are left context carried from earlier frames (0 <= L <=
    // (K - 1) * d); they stand in for as many of the causal zero frames, and only T frames come out.
    ggml_tensor* causal_conv1d_TC(ggml_tensor* x, const std::string& wname, const std::string& bname, int K, int d,
                                  int64_t L = 0) const {
        const int64_t Tout = x->ne[0] - L;
        ggml_tensor* y = conv_tc(x, wname, (int64_t)(K - 1) * d - L, d, Tout);
        return ggml_add(ctx, y, per_channel_tc(bname));
    }
    // Frames L and on of x [frames, C], as a view.
    ggml_tensor* frames_from(ggml_tensor* x, int64_t L) const {
        if (L == 0) return x;
        return ggml_view_2d(ctx, x, x->ne[0] - L, x->ne[1], x->nb[1], (size_t)L * ggml_element_size(x));
    }
    ggml_tensor* causal_convtr1d_TC(ggml_tensor* x, const std::string& wname, const std::string& bname, int s) const {
        ggml_tensor* y = convtr_tc(x, wname, s, (int64_t)s * x->ne[0]);
        return ggml_add(ctx, y, per_channel_tc(bname));
    }
    using Consts = std::pair<ggml_tensor*, ggml_tensor*>;  // a_eff, inv_b; null when absent

    // Snake on x [frames, C]; without constants the activation is left out.
    ggml_tensor* apply_snake_TC(ggml_tensor* x, Consts k) const {
        if (!k.first) return x;
        const int64_t C = x->ne[1];
        ggml_tensor* a = ggml_reshape_2d(ctx, k.first, 1, C);
        ggml_tensor* b = ggml_reshape_2d(ctx, k.second, 1, C);
        ggml_tensor* t1 = ggml_mul(ctx, x, a);
        ggml_tensor* t2 = ggml_sin(ctx, t1);
        ggml_tensor* t3 = ggml_mul(ctx, t2, t2);
        ggml_tensor* t4 = ggml_mul(ctx, t3, b);
        return ggml_add(ctx, x, t4);
    }

    // A layer's output x and, when that layer could write it in the same pass, x with the Snake the
    // next layer starts with (null otherwise).
    struct Act {
        ggml_tensor* x = nullptr;
        ggml_tensor* act = nullptr;
    };
    // The input of the layer after a: Snake k of a.x, as its producer wrote it or computed here.
    ggml_tensor* snake_of(const Act& a, Consts k) const {
        if (!k.first) return a.x;
        return a.act ? a.act : apply_snake_TC(a.x, k);
    }

    // Causal convolution as one CPU node with its bias, the Snake of its input (k_in), the Snake of
    // its output (k_out) or the residual addition (res) taken in, over x [L + frames, Cin] (L frames
    // of context, as causal_conv1d_TC); ggml's operations where the node cannot take the tensors.
    // k_next: the Snake of the next layer, written beside the output by the node.
    Act conv_fused(ggml_tensor* x, const std::string& wname, const std::string& bname, int K, int d, int64_t L = 0,
                   Consts k_in = {}, Consts k_out = {}, ggml_tensor* res = nullptr, Consts k_next = {}) const {
        Act a;
        if (fused)
            a.x = voc_conv(ctx, x, raw(wname), w(bname), d, L, {k_in.first, k_in.second}, {k_out.first, k_out.second}, res,
                           {k_next.first, k_next.second}, &a.act);
        if (a.x) return a;
        ggml_tensor* y = causal_conv1d_TC(apply_snake_TC(x, k_in), wname, bname, K, d, L);
        y = apply_snake_TC(y, k_out);
        if (res) y = ggml_add(ctx, ggml_is_contiguous(res) ? res : ggml_cont(ctx, res), y);
        return {y, nullptr};
    }

    // One vocoder block's upsampling: the stride-s causal transposed convolution of x, its input
    // already through the block's Snake. The first L frames of x are context: only the s * (frames -
    // L) frames after theirs come out.
    Act convtr(ggml_tensor* x, const std::string& wname, const std::string& bname, int s, int64_t L, Consts k_next) const {
        Act a;
        if (fused)
            a.x = voc_convtr(ctx, x, raw(wname), w(bname), s, L, {}, dec.convtr_weight(wname), {k_next.first, k_next.second},
                             &a.act);
        if (a.x) return a;
        ggml_tensor* y = causal_convtr1d_TC(x, wname, bname, s);
        return {L ? ggml_cont(ctx, frames_from(y, s * L)) : y, nullptr};
    }

    // Fused transposed convolution with its bias over xc [Cin, Tin] (channels fastest), keeping the
    // first `keep` output frames: y [keep, Cout], or with cf y [Cout, keep] (channels fastest).
    ggml_tensor* convtr_fused(ggml_tensor* xc, const std::string& wname, const std::string& bname, int s, int64_t keep,
                              bool cf = false) const {
        ggml_tensor* W = raw(wname);
        const int64_t K = W->ne[0], Cout = W->ne[1], Cin = W->ne[2];
        ggml_tensor* Wp = dec.convtr_weight(wname);  // [Cin, K*Cout], rearranged at load
        if (!Wp) {
            ggml_tensor* wargs[1] = {W};
            Wp = ggml_custom_4d(ctx, GGML_TYPE_F32, Cin, K * Cout, 1, 1, wargs, 1, op_transpose_weight, GGML_N_TASKS_MAX,
                                nullptr);
            ggml_set_name(Wp, "transpose_weight");
        }
        // weights on the left: ggml's CPU product is several times faster that way round here
        ggml_tensor* Z = fused ? dec_linear(ctx, Wp, xc, nullptr) : nullptr;  // [K*Cout, Tin]
        if (!Z) Z = ggml_mul_mat(ctx, Wp, xc);
        ggml_tensor* oargs[2] = {Z, w(bname)};
        return ggml_set_name(ggml_custom_4d(ctx, GGML_TYPE_F32, cf ? Cout : keep, cf ? keep : Cout, 1, 1, oargs, 2,
                                            cf ? op_overlap_add_cf : op_overlap_add_tc, GGML_N_TASKS_MAX, (void*)(intptr_t)s),
                             "overlap_add");
    }

    // One residual unit: res + conv2(snake2(conv1(h))), h being snake1(res) with L frames of context
    // in front for conv1; one or two nodes on the CPU, writing k_next of the output too.
    Act residual_unit(ggml_tensor* h, ggml_tensor* res, const std::string& u, int d, Consts k2, int64_t L,
                      Consts k_next) const {
        if (fused) {
            Act a;
            a.x = voc_unit(ctx, h, raw(u + ".conv1.conv.weight"), w(u + ".conv1.conv.bias"), d, L, {k2.first, k2.second},
                           raw(u + ".conv2.conv.weight"), w(u + ".conv2.conv.bias"), res, {k_next.first, k_next.second}, &a.act);
            if (a.x) return a;
        }
        ggml_tensor* y = conv_fused(h, u + ".conv1.conv.weight", u + ".conv1.conv.bias", VOC_KERNEL, d, L, {}, k2).x;
        return conv_fused(y, u + ".conv2.conv.weight", u + ".conv2.conv.bias", 1, 1, 0, {}, {}, res, k_next);
    }
};

// Frames of a then frames of b, both [frames, C], into [a's + b's frames, C]; threads own channels.
void op_concat_frames(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* a = dst->src[0];
    const ggml_tensor* b = dst->src[1];
    int64_t c0, c1;
    split(dst->ne[1], ith, nth, &c0, &c1);
    for (int64_t c = c0; c < c1; ++c) {
        float* o = (float*)f32_at(dst, c);
        std::memcpy(o, f32_at(a, c), (size_t)a->ne[0] * sizeof(float));
        std::memcpy(o + a->ne[0], f32_at(b, c), (size_t)b->ne[0] * sizeof(float));
    }
}

// A stream's vocoder continues the frames of its previous call: extend(x, L) returns x with the L
// frames that preceded it in front (and keeps x's last L frames for the next call). Null: one pass.
using VocoderExtend = std::function<ggml_tensor*(ggml_tensor* x, int64_t L)>;

// The vocoder structure, common to both variants; `consts` gives the Snake constants of a prefix.
ggml_tensor* build_vocoder(const Builder& b, const DecoderConfig& cfg, ggml_tensor* in_ct,
                           const std::function<Builder::Consts(const std::string&)>& consts,
                           const VocoderExtend& extend = nullptr) {
    // Every layer is causal: each one is given its own left context (none in one pass) and computes
    // the new frames only.
    auto context = [&](ggml_tensor** x, int64_t L) -> int64_t {
        if (!extend || L == 0) return 0;
        *x = extend(*x, L);
        return L;
    };
    // The activations in graph order, each looked up once: each block's own, then its units' two.
    char blk[64], unit[80];
    Builder::Consts k_blk[4], k_act1[4][3], k_act2[4][3];
    for (int B = 0; B < 4; ++B) {
        std::snprintf(blk, sizeof blk, "decoder.block.%d", B);
        k_blk[B] = consts(std::string(blk) + ".block.0");
        for (int r = 2; r <= 4; ++r) {
            std::snprintf(unit, sizeof unit, "%s.block.%d", blk, r);
            k_act1[B][r - 2] = consts(std::string(unit) + ".act1");
            k_act2[B][r - 2] = consts(std::string(unit) + ".act2");
        }
    }
    const Builder::Consts k_final = consts("decoder.final_act");

    // Each layer's output carries the next layer's input Snake where the node can write it; the
    // stream's context is then taken after the activation.
    ggml_tensor* x = b.transpose(in_ct);  // [Tin, C]
    int64_t L = context(&x, VOC_KERNEL - 1);
    Builder::Act a = b.conv_fused(x, "decoder.initial.weight", "decoder.initial.bias", VOC_KERNEL, 1, L, {}, {}, nullptr, k_blk[0]);
    for (int B = 0; B < 4; ++B) {
        std::snprintf(blk, sizeof blk, "decoder.block.%d", B);
        const std::string sb = blk;
        const int s = cfg.upsample_rates[B];
        // an output frame of the transposed convolution sums ceil(K / s) input frames
        const int64_t K = b.raw(sb + ".block.1.conv.weight")->ne[0];
        ggml_tensor* h = b.snake_of(a, k_blk[B]);
        L = context(&h, (K + s - 1) / s - 1);
        a = b.convtr(h, sb + ".block.1.conv.weight", sb + ".block.1.conv.bias", s, L, k_act1[B][0]);
        for (int r = 2; r <= 4; ++r) {
            std::snprintf(unit, sizeof unit, "%s.block.%d", blk, r);
            const int d = UNIT_DILATIONS[r - 2];
            const Builder::Consts next = r < 4 ? k_act1[B][r - 1] : B < 3 ? k_blk[B + 1] : k_final;
            h = b.snake_of(a, k_act1[B][r - 2]);
            L = context(&h, (int64_t)(VOC_KERNEL - 1) * d);
            a = b.residual_unit(h, a.x, unit, d, k_act2[B][r - 2], L, next);
        }
    }
    ggml_tensor* h = b.snake_of(a, k_final);
    L = context(&h, VOC_KERNEL - 1);
    return b.conv_fused(h, "decoder.final_conv.weight", "decoder.final_conv.bias", VOC_KERNEL, 1, L).x;
}

// The graph side of a stream's carry: each extend() puts the frames carried from the previous call
// in front of x (zeros at the first call: the causal zero frames themselves) and marks x's last
// frames to be carried to the next; save() reads them back once the graph has run.
struct CarryIo {
    StageCarry* carry;
    StageGraph& g;
    bool fused;  // frames-fastest joins by the fused CPU copy
    size_t next = 0;
    std::vector<ggml_tensor*> out;

    CarryIo(StageCarry* c, StageGraph& graph, bool f) : carry(c), g(graph), fused(f) {}

    // x [frames, C] (frame_dim 0) or [C, frames] (frame_dim 1); L frames of context.
    ggml_tensor* extend(ggml_tensor* x, int64_t L, int frame_dim = 0) {
        const int64_t C = x->ne[1 - frame_dim];
        std::vector<float> prev;
        if (next < carry->tails.size()) prev = std::move(carry->tails[next]);
        ++next;
        if (prev.size() != (size_t)(L * C)) prev.assign((size_t)(L * C), 0.0f);
        ggml_tensor* tail = frame_dim == 0 ? g.input_f32(std::move(prev), L, C) : g.input_f32(std::move(prev), C, L);
        ggml_tensor* xx;
        if (fused && frame_dim == 0) {
            ggml_tensor* args[2] = {tail, x};
            xx = ggml_custom_4d(g.ctx, GGML_TYPE_F32, L + x->ne[0], C, 1, 1, args, 2, op_concat_frames, GGML_N_TASKS_MAX, nullptr);
            ggml_set_name(xx, "carry_join");
        } else {
            xx = ggml_concat(g.ctx, tail, x, frame_dim);
        }
        ggml_tensor* keep = frame_dim == 0
            ? ggml_view_2d(g.ctx, xx, L, C, xx->nb[1], (size_t)(xx->ne[0] - L) * sizeof(float))
            : ggml_view_2d(g.ctx, xx, C, L, xx->nb[1], (size_t)(xx->ne[1] - L) * xx->nb[1]);
        keep = ggml_cont(g.ctx, keep);
        ggml_set_output(keep);
        ggml_build_forward_expand(g.gf, keep);
        out.push_back(keep);
        return xx;
    }
    void save() {
        carry->tails.resize(out.size());
        for (size_t i = 0; i < out.size(); ++i) carry->tails[i] = read_f32(out[i]);
    }
};

void clamp_samples(std::vector<float>& v) {
    for (float& s : v) {
        if (s > 1.0f) s = 1.0f;
        else if (s < -1.0f) s = -1.0f;
    }
}

bool fused_vocoder = true;

bool all_backends_cpu(const std::vector<ggml_backend_t>& bs) {
    for (ggml_backend_t be : bs) {
        ggml_backend_dev_t dev = be ? ggml_backend_get_device(be) : nullptr;
        if (!dev || ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_CPU) return false;
    }
    return true;
}

}  // namespace

void decoder_use_fused_kernels(bool on) { fused_vocoder = on; }

int Decoder::thread_count(int n_threads) { return resolve_threads(n_threads); }

// ---------------------------------------------------------------------------------------------
// Loading and release

Decoder::~Decoder() {
    // containers only: ggml objects are released by unload()
}

bool Decoder::load(const std::string& path) { return load_with_buft(path, ggml_backend_cpu_buffer_type()); }

bool Decoder::load_with_buft(const std::string& path, ggml_backend_buffer_type_t buft) {
    if (gguf || ctx_w || buf_w) {
        std::fprintf(stderr, "Decoder::load: decoder already holds a model, unload it first\n");
        return false;
    }
    gguf = gguf_open_meta(path.c_str(), &ctx_w);
    if (!gguf) {
        std::fprintf(stderr, "Decoder::load failed to open %s\n", path.c_str());
        return false;
    }

    DecoderConfig c;
    c.latent_dim = 1024;
    c.codebook_dim = 512;
    c.codebook_size = 2048;
    c.decoder_dim = 1536;
    c.hidden_size = 512;
    c.intermediate_size = 1024;
    c.num_attention_heads = 16;
    c.head_dim = 64;
    c.num_hidden_layers = 8;
    c.num_quantizers = 16;
    c.layer_scale_initial = 0.01f;
    c.rope_theta = 10000.0f;
    c.rms_norm_eps = 1e-5f;
    struct IntKey { const char* name; int* field; };
    const IntKey ints[] = {
        {"latent_dim", &c.latent_dim}, {"codebook_dim", &c.codebook_dim}, {"codebook_size", &c.codebook_size},
        {"decoder_dim", &c.decoder_dim}, {"hidden_size", &c.hidden_size}, {"intermediate_size", &c.intermediate_size},
        {"num_attention_heads", &c.num_attention_heads}, {"head_dim", &c.head_dim},
        {"num_hidden_layers", &c.num_hidden_layers}, {"num_quantizers", &c.num_quantizers}};
    struct FloatKey { const char* name; float* field; };
    const FloatKey floats[] = {
        {"layer_scale_initial", &c.layer_scale_initial}, {"rope_theta", &c.rope_theta}, {"rms_norm_eps", &c.rms_norm_eps}};
    // A key stored with another type than the one the field is read as is refused: guessing a
    // conversion could silently load a different model.
    for (const IntKey& k : ints) {
        const std::string key = std::string(KEY_PREFIX) + k.name;
        uint32_t v = 0;
        if (gguf_read_u32(gguf, key.c_str(), &v)) {
            *k.field = (int)v;
        } else if (gguf_key_mistyped(gguf, key.c_str(), GGUF_TYPE_UINT32)) {
            std::fprintf(stderr, "Decoder::load: key %s is not u32\n", key.c_str());
            return false;
        }
    }
    for (const FloatKey& k : floats) {
        const std::string key = std::string(KEY_PREFIX) + k.name;
        if (!gguf_read_f32(gguf, key.c_str(), k.field) && gguf_key_mistyped(gguf, key.c_str(), GGUF_TYPE_FLOAT32)) {
            std::fprintf(stderr, "Decoder::load: key %s is not f32\n", key.c_str());
            return false;
        }
    }
    c.upsample_rates = {8, 5, 4, 3};
    c.upsampling_ratios = {2, 2};
    c.total_upsample = 1;
    for (int r : c.upsample_rates) c.total_upsample *= r;
    for (int r : c.upsampling_ratios) c.total_upsample *= r;
    cfg = c;

    if (const char* bad = gguf_tensor_outside_file(path.c_str(), gguf, ctx_w)) {
        std::fprintf(stderr, "Decoder::load: tensor %s beyond the end of %s\n", bad, path.c_str());
        return false;
    }
    // Weights for the CPU are used where they lie in the file (file pages, not memory of our own);
    // a device's memory, or a file that cannot be mapped, takes a copy.
    if (buft == ggml_backend_cpu_buffer_type() && gguf_map_tensors(path.c_str(), gguf, ctx_w, &map_w, &buf_w, &tensors)) {
        ggml_backend_buffer_set_usage(buf_w, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    } else {
        buf_w = ggml_backend_alloc_ctx_tensors_from_buft(ctx_w, buft);
        if (!buf_w) {
            std::fprintf(stderr, "Decoder::load: failed to allocate backend buffer\n");
            return false;
        }
        ggml_backend_buffer_set_usage(buf_w, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        buffer_hint_huge_pages(buf_w);

        std::string failed;
        switch (gguf_upload_tensors(path.c_str(), gguf, ctx_w, &tensors, &failed)) {
            case GgufUploadStatus::reopen_failed:
                std::fprintf(stderr, "Decoder::load: cannot reopen %s for reading data\n", path.c_str());
                return false;
            case GgufUploadStatus::read_failed:
                std::fprintf(stderr, "Decoder::load: read failed for %s\n", failed.c_str());
                return false;
            case GgufUploadStatus::ok:
                break;
        }
    }
    std::fprintf(stderr, "Decoder loaded : %lld tensors, total_upsample=%d (buf_w %.1f MB, %s)\n",
                 (long long)gguf_get_n_tensors(gguf), cfg.total_upsample,
                 ggml_backend_buffer_get_size(buf_w) / 1048576.0, ggml_backend_buffer_name(buf_w));
    if (!ggml_backend_buffer_is_host(buf_w) && !mirror_cpu_stage_weights()) return false;
    rearrange_convtr_weights();
    return true;
}

// The transposed convolutions' weights, made once here instead of inside every graph (about 100 MiB
// of copying per call at full size): the upsampling stage's in the layout of its fused matrix
// products, the vocoder's in the panels of its convolution node. Only weights the CPU reads are
// done: the vocoder's on a device go through ggml's own operations. Without this buffer the graphs
// rearrange the weights themselves, so a failure here only costs time.
void Decoder::rearrange_convtr_weights() {
    struct Todo {
        std::string name;
        const ggml_tensor* W;
        int s;  // the vocoder's stride; 0: the upsampling stage's layout
    };
    std::vector<Todo> todo;
    char name[64];
    for (int i = 0; i < 6; ++i) {
        int s = 0;
        if (i < 2) {
            std::snprintf(name, sizeof name, "upsample.%d.convtr.weight", i);
        } else {
            std::snprintf(name, sizeof name, "decoder.block.%d.block.1.conv.weight", i - 2);
            if ((size_t)(i - 2) >= cfg.upsample_rates.size()) continue;
            s = cfg.upsample_rates[(size_t)(i - 2)];
        }
        const ggml_tensor* W = gguf_tensor(cpu_weights(), name);
        if (!W || !W->buffer || !ggml_backend_buffer_is_host(W->buffer) || W->ne[3] != 1 ||
            (W->type != GGML_TYPE_F32 && W->type != GGML_TYPE_F16))
            continue;
        if (s && voc_convtr_panel_floats(W, s) == 0) continue;
        todo.push_back({name, W, s});
    }
    if (todo.empty()) return;
    ctx_convtr = yd_ggml_ctx_new(yd_size_mul(todo.size() + 1, ggml_tensor_overhead()), true, &ctx_convtr_mem);
    if (!ctx_convtr) return;
    std::vector<ggml_tensor*> made;
    for (const auto& t : todo) {
        const ggml_tensor* W = t.W;
        made.push_back(t.s ? ggml_new_tensor_1d(ctx_convtr, GGML_TYPE_F32, voc_convtr_panel_floats(W, t.s))
                           : ggml_new_tensor_2d(ctx_convtr, GGML_TYPE_F32, W->ne[2], W->ne[0] * W->ne[1]));
        ggml_set_name(made.back(), (t.name + ".rearranged").c_str());
    }
    buf_convtr = ggml_backend_alloc_ctx_tensors_from_buft(ctx_convtr, ggml_backend_cpu_buffer_type());
    if (!buf_convtr) {
        yd_ggml_ctx_free(ctx_convtr, ctx_convtr_mem);
        return;
    }
    ggml_backend_buffer_set_usage(buf_convtr, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const int nth = stage_threads();
    for (size_t k = 0; k < todo.size(); ++k) {
        const ggml_tensor* W = todo[k].W;
        const int s = todo[k].s;
        float* out = (float*)made[k]->data;
        const int64_t parts = s ? voc_convtr_panel_blocks(W) : transpose_weight_tiles(W);
        auto part = [&](int ith) {
            int64_t b0, b1;
            split(parts, ith, nth, &b0, &b1);
            if (s) voc_convtr_make_panels(W, s, out, b0, b1);
            else transpose_weight(W, out, b0, b1);
        };
        yd_run_parts(nth, part);
        convtr_wp[todo[k].name] = made[k];
        // the graphs read the rearranged copy: the file's pages of the source can go
        if (W->buffer == buf_w && map_w.addr) yd_map_drop(W->data, ggml_nbytes(W));
    }
}

bool Decoder::mirror_cpu_stage_weights() {
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> pairs;  // device, host
    ctx_host = yd_ggml_ctx_new(yd_size_mul(tensors.size() + 1, ggml_tensor_overhead()), true, &ctx_host_mem);
    if (!ctx_host) {
        std::fprintf(stderr, "Decoder::load: host copy of the stage weights FAIL\n");
        return false;
    }
    for (const auto& kv : tensors) {
        if (kv.first.rfind("decoder.", 0) == 0) continue;  // the vocoder's own weights stay on the device
        ggml_tensor* h = ggml_dup_tensor(ctx_host, kv.second);
        ggml_set_name(h, kv.first.c_str());
        pairs.emplace_back(kv.second, h);
    }
    if (!pairs.empty()) {
        buf_host = ggml_backend_alloc_ctx_tensors_from_buft(ctx_host, ggml_backend_cpu_buffer_type());
        if (!buf_host) {
            std::fprintf(stderr, "Decoder::load: host copy of the stage weights FAIL\n");
            return false;
        }
        ggml_backend_buffer_set_usage(buf_host, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    }
    for (const auto& p : pairs) {
        ggml_backend_tensor_copy(p.first, p.second);
        host_tensors[ggml_get_name(p.second)] = p.second;
    }
    std::fprintf(stderr, "Decoder: %zu poids des étapes 1-4 copiés en mémoire hôte (%.1f MB)\n", pairs.size(),
                 buf_host ? ggml_backend_buffer_get_size(buf_host) / 1048576.0 : 0.0);
    return true;
}

bool Decoder::load_with_backends(const std::string& path, const std::vector<ggml_backend_t>& devs) {
    if (devs.empty()) {
        std::fprintf(stderr, "load_with_backends: empty backend list\n");
        return false;
    }
    if (gguf || ctx_w || buf_w) {
        std::fprintf(stderr, "Decoder::load: decoder already holds a model, unload it first\n");
        return false;
    }
    backends = devs;
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(devs[0]);
    if (!load_with_buft(path, buft)) return false;

    std::vector<SnakePair> pairs;
    for (const auto& kv : tensors) {
        const std::string& name = kv.first;
        if (name.size() < 7 || name.compare(name.size() - 6, 6, ".alpha") != 0) continue;
        const std::string prefix = name.substr(0, name.size() - 6);
        auto beta = tensors.find(prefix + ".beta");
        if (beta == tensors.end()) continue;
        ggml_tensor* a = kv.second;
        ggml_tensor* b = beta->second;
        // Only F32 parameters of matching length can be read as C floats; forward refuses the others.
        if (a->type != GGML_TYPE_F32 || b->type != GGML_TYPE_F32 || ggml_nelements(b) < a->ne[0]) continue;
        pairs.push_back({prefix, a, b});
    }

    ctx_const = yd_ggml_ctx_new(yd_size_mul(2 * pairs.size() + 4, ggml_tensor_overhead()), true, &ctx_const_mem);
    if (!ctx_const) {
        std::fprintf(stderr, "load_with_backends: snake buf_const alloc FAIL\n");
        return false;
    }
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> made;
    for (const SnakePair& sp : pairs) {
        const int64_t C = sp.alpha->ne[0];
        ggml_tensor* a = ggml_new_tensor_1d(ctx_const, GGML_TYPE_F32, C);
        ggml_tensor* b = ggml_new_tensor_1d(ctx_const, GGML_TYPE_F32, C);
        ggml_set_name(a, (sp.prefix + ".a_eff").c_str());
        ggml_set_name(b, (sp.prefix + ".inv_b").c_str());
        made.emplace_back(a, b);
    }
    buf_const = ggml_backend_alloc_ctx_tensors_from_buft(ctx_const, buft);
    if (!buf_const) {
        std::fprintf(stderr, "load_with_backends: snake buf_const alloc FAIL\n");
        return false;
    }
    ggml_backend_buffer_set_usage(buf_const, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    for (size_t i = 0; i < pairs.size(); ++i) {
        const int64_t C = pairs[i].alpha->ne[0];
        std::vector<float> alpha(C), beta(C), a_eff(C), inv_b(C);
        ggml_backend_tensor_get(pairs[i].alpha, alpha.data(), 0, C * sizeof(float));
        ggml_backend_tensor_get(pairs[i].beta, beta.data(), 0, C * sizeof(float));
        for (int64_t c = 0; c < C; ++c) {
            a_eff[c] = std::exp(alpha[c]);
            inv_b[c] = 1.0f / (std::exp(beta[c]) + SNAKE_EPS);
        }
        ggml_backend_tensor_set(made[i].first, a_eff.data(), 0, C * sizeof(float));
        ggml_backend_tensor_set(made[i].second, inv_b.data(), 0, C * sizeof(float));
        snake_consts[pairs[i].prefix] = made[i];
    }
    std::fprintf(stderr, "Decoder: %zu snake constants pré-calculées (buf_const %.1f MB sur %s)\n", pairs.size(),
                 ggml_backend_buffer_get_size(buf_const) / 1048576.0, ggml_backend_buffer_name(buf_const));

    // Weights the CPU cannot read reach the vocoder only through the scheduler: make it whatever
    // the switch says, or the device asked for could not serve a single call.
    const bool on_device = !ggml_backend_buffer_is_host(buf_w);
    if (yd_env_on("YDTTS_DECODER_SCHED") || on_device) {
        if (backends.size() > 16) {
            std::fprintf(stderr, "load_with_backends: ggml_backend_sched_new FAILED\n");
            return false;
        }
        std::vector<ggml_backend_buffer_type_t> bufts;
        for (ggml_backend_t be : backends) bufts.push_back(ggml_backend_get_default_buffer_type(be));
        sched = ggml_backend_sched_new(backends.data(), bufts.data(), (int)backends.size(), 16384, false, true);
        if (!sched) {
            std::fprintf(stderr, "load_with_backends: ggml_backend_sched_new FAILED\n");
            return false;
        }
        if (yd_env_on("YDTTS_DECODER_SCHED"))
            std::fprintf(stderr, "Decoder: sched créé (refactor stages requis, YDTTS_DECODER_SCHED=1)\n");
        else
            std::fprintf(stderr, "Decoder: sched créé (poids sur %s, hors mémoire hôte)\n", ggml_backend_name(backends[0]));
        return true;
    }
    std::fprintf(stderr, "Decoder: poids sur %s, compute CPU pur (sched OFF)\n", ggml_backend_name(backends[0]));
    return true;
}

void Decoder::unload() {
    if (sched) { ggml_backend_sched_free(sched); sched = nullptr; }
    convtr_wp.clear();
    if (buf_convtr) { ggml_backend_buffer_free(buf_convtr); buf_convtr = nullptr; }
    yd_ggml_ctx_free(ctx_convtr, ctx_convtr_mem);
    if (buf_const) { ggml_backend_buffer_free(buf_const); buf_const = nullptr; }
    yd_ggml_ctx_free(ctx_const, ctx_const_mem);
    snake_consts.clear();
    host_tensors.clear();
    if (buf_host) { ggml_backend_buffer_free(buf_host); buf_host = nullptr; }
    yd_ggml_ctx_free(ctx_host, ctx_host_mem);
    if (buf_w) { ggml_backend_buffer_free(buf_w); buf_w = nullptr; }
    yd_unmap(&map_w);  // after the buffer that lies on it
    if (ctx_w) { ggml_free(ctx_w); ctx_w = nullptr; }
    if (ctx_g) { ggml_free(ctx_g); ctx_g = nullptr; }
    if (gguf) { gguf_free(gguf); gguf = nullptr; }
    if (owns_backends) {
        for (ggml_backend_t be : backends)
            if (be) ggml_backend_free(be);
    }
    backends.clear();
    tensors.clear();
}

void Decoder::compute_graph(ggml_context* ctx, ggml_cgraph* graph, int n_threads) {
    if (sched) {
        ggml_backend_sched_reset(sched);
        if (!ggml_backend_sched_alloc_graph(sched, graph)) {
            std::fprintf(stderr, "compute_graph: sched_alloc_graph FAILED\n");
            return;
        }
        if (ggml_backend_sched_graph_compute(sched, graph) != GGML_STATUS_SUCCESS)
            std::fprintf(stderr, "compute_graph: sched_graph_compute FAILED\n");
        return;
    }
    ggml_graph_compute_with_ctx(ctx, graph, n_threads);
}

std::vector<float> Decoder::test_quantizer(const std::vector<int>&, int) { return {}; }

// ---------------------------------------------------------------------------------------------
// Input and model checks: forward's only failure signal is an empty result, so every reason is
// said once on stderr before any graph is built.

bool Decoder::check_model(std::string* err) const {
    char msg[256];
    auto fail = [&](const char* fmt, const std::string& a, const std::string& b) {
        std::snprintf(msg, sizeof msg, fmt, a.c_str(), b.c_str());
        *err = msg;
        return false;
    };
    // ne: expected sizes per dimension, -1 = any (positive); dimensions beyond the list must be 1.
    auto shape_ok = [](const ggml_tensor* t, std::initializer_list<int64_t> ne) {
        int i = 0;
        for (int64_t n : ne) {
            if (n >= 0 ? t->ne[i] != n : t->ne[i] < 1) return false;
            ++i;
        }
        for (; i < GGML_MAX_DIMS; ++i)
            if (t->ne[i] != 1) return false;
        return true;
    };
    const ggml_tensor* t = nullptr;
    auto need = [&](const std::string& name, std::initializer_list<int64_t> ne) {
        t = gguf_tensor(tensors, name);
        if (!t) return fail("weight %s missing%s", name, "");
        if (t->type != GGML_TYPE_F32 && t->type != GGML_TYPE_F16)
            return fail("weight %s has type %s (F32 or F16 expected)", name, ggml_type_name(t->type));
        if (!shape_ok(t, ne)) return fail("weight %s has an unexpected shape %s", name, ggml_shape_str(t));
        return true;
    };
    // Snake parameters are optional (a missing pair leaves its activation out), but when present
    // they are read as C single-precision floats.
    auto snake = [&](const std::string& prefix, int64_t C) {
        for (const char* sfx : {".alpha", ".beta"}) {
            const ggml_tensor* s = gguf_tensor(tensors, prefix + sfx);
            if (!s) continue;
            if (s->type != GGML_TYPE_F32) return fail("weight %s has type %s (F32 expected)", prefix + sfx, ggml_type_name(s->type));
            if (!shape_ok(s, {C})) return fail("weight %s has an unexpected shape %s", prefix + sfx, ggml_shape_str(s));
        }
        return true;
    };

    const int64_t C = cfg.latent_dim, D = cfg.codebook_dim;
    if (C < 1 || D < 1 || cfg.num_attention_heads < 1 || cfg.head_dim < 2 || cfg.head_dim % 2 != 0 ||
        cfg.num_hidden_layers < 0 || !(cfg.rms_norm_eps >= 0.0f)) {
        *err = "hyper-parameters out of range (latent_dim, codebook_dim, heads, even head_dim, layers, rms_norm_eps)";
        return false;
    }
    char name[80];
    if (!need("quantizer.rvq_first.cb.0.embedding", {-1, -1})) return false;
    const int64_t E = t->ne[0];
    for (int q = 0; q < 15; ++q) {
        std::snprintf(name, sizeof name, "quantizer.rvq_rest.cb.%d.embedding", q);
        if (!need(name, {E, -1})) return false;
    }
    if (!need("quantizer.rvq_first.output_proj.weight", {1, E, D})) return false;
    if (!need("quantizer.rvq_rest.output_proj.weight", {1, E, D})) return false;
    if (!need("pre_conv.weight", {-1, D, C})) return false;
    // wider than 4 frames the pre-convolution yields fewer frames than it is given
    if (t->ne[0] > 4) return fail("weight %s has an unexpected shape %s (kernel wider than 4)", "pre_conv.weight", ggml_shape_str(t));
    if (!need("pre_conv.bias", {C})) return false;
    if (!need("pre_transformer.input_proj.weight", {C, -1})) return false;
    const int64_t H = t->ne[1], Q = (int64_t)cfg.num_attention_heads * cfg.head_dim;
    if (!need("pre_transformer.input_proj.bias", {H})) return false;
    for (int L = 0; L < cfg.num_hidden_layers; ++L) {
        char layer[64];
        std::snprintf(layer, sizeof layer, "pre_transformer.%d", L);
        const std::string l = layer;
        if (!need(l + ".input_norm.weight", {H}) || !need(l + ".post_attn_norm.weight", {H}) ||
            !need(l + ".attn.q.weight", {H, Q}) || !need(l + ".attn.k.weight", {H, Q}) ||
            !need(l + ".attn.v.weight", {H, Q}) || !need(l + ".attn.o.weight", {Q, H}) ||
            !need(l + ".attn_layerscale", {H}) || !need(l + ".mlp_layerscale", {H}) ||
            !need(l + ".mlp.gate.weight", {H, -1}))
            return false;
        const int64_t I = t->ne[1];
        if (!need(l + ".mlp.up.weight", {H, I}) || !need(l + ".mlp.down.weight", {I, H})) return false;
    }
    if (!need("pre_transformer.norm.weight", {H}) || !need("pre_transformer.output_proj.weight", {H, C}) ||
        !need("pre_transformer.output_proj.bias", {C}))
        return false;
    for (int s = 0; s < 2; ++s) {
        char blk[64];
        std::snprintf(blk, sizeof blk, "upsample.%d", s);
        const std::string b = blk;
        if (!need(b + ".convtr.weight", {-1, C, C})) return false;
        if (t->ne[0] < 2) return fail("weight %s has an unexpected shape %s (kernel narrower than its stride 2)", b + ".convtr.weight", ggml_shape_str(t));
        if (!need(b + ".convtr.bias", {C}) || !need(b + ".cnx.dwconv.weight", {DW_KERNEL, 1, C}) ||
            !need(b + ".cnx.dwconv.bias", {C}) || !need(b + ".cnx.norm.weight", {C}) || !need(b + ".cnx.norm.bias", {C}) ||
            !need(b + ".cnx.pwconv1.weight", {C, -1}))
            return false;
        const int64_t I2 = t->ne[1];
        if (!need(b + ".cnx.pwconv1.bias", {I2}) || !need(b + ".cnx.pwconv2.weight", {I2, C}) ||
            !need(b + ".cnx.pwconv2.bias", {C}) || !need(b + ".cnx.gamma", {C}))
            return false;
    }
    if (!need("decoder.initial.weight", {VOC_KERNEL, C, -1})) return false;
    int64_t Cb = t->ne[2];
    if (!need("decoder.initial.bias", {Cb})) return false;
    if (cfg.upsample_rates.size() != 4) {
        *err = "upsample rates missing";
        return false;
    }
    for (int B = 0; B < 4; ++B) {
        char blk[64];
        std::snprintf(blk, sizeof blk, "decoder.block.%d", B);
        const std::string b = blk;
        if (!snake(b + ".block.0", Cb)) return false;
        if (!need(b + ".block.1.conv.weight", {-1, -1, Cb})) return false;
        if (t->ne[0] < cfg.upsample_rates[B])
            return fail("weight %s has an unexpected shape %s (kernel narrower than its stride)", b + ".block.1.conv.weight", ggml_shape_str(t));
        const int64_t Cn = t->ne[1];
        if (!need(b + ".block.1.conv.bias", {Cn})) return false;
        for (int r = 2; r <= 4; ++r) {
            char unit[80];
            std::snprintf(unit, sizeof unit, "%s.block.%d", blk, r);
            const std::string u = unit;
            if (!snake(u + ".act1", Cn) || !snake(u + ".act2", Cn) ||
                !need(u + ".conv1.conv.weight", {VOC_KERNEL, Cn, Cn}) || !need(u + ".conv1.conv.bias", {Cn}) ||
                !need(u + ".conv2.conv.weight", {1, Cn, Cn}) || !need(u + ".conv2.conv.bias", {Cn}))
                return false;
        }
        Cb = Cn;
    }
    if (!snake("decoder.final_act", Cb) || !need("decoder.final_conv.weight", {VOC_KERNEL, Cb, -1})) return false;
    const int64_t N = t->ne[2];
    if (!need("decoder.final_conv.bias", {N})) return false;
    return true;
}

bool Decoder::check_codes(const std::vector<int>& codes, int T) const {
    if (T < 0) {
        std::fprintf(stderr, "Decoder::forward: negative T=%d\n", T);
        return false;
    }
    if (!ctx_w || !buf_w || tensors.empty()) {
        std::fprintf(stderr, "Decoder::forward: decoder not loaded\n");
        return false;
    }
    if (codes.size() != (size_t)N_CODEBOOKS * (size_t)T) {
        std::fprintf(stderr, "Decoder::forward: %zu codes for T=%d, expected 16 x T = %zu\n", codes.size(), T,
                     (size_t)N_CODEBOOKS * (size_t)T);
        return false;
    }
    // Every intermediate frame count (up to total_upsample * T samples) is an int in ggml's views.
    if ((int64_t)T * (cfg.total_upsample > 0 ? cfg.total_upsample : 1) > INT_MAX / 2) {
        std::fprintf(stderr, "Decoder::forward: T=%d too large\n", T);
        return false;
    }
    // Stages 1-4 read a host copy of device weights; the vocoder reads them only through the scheduler.
    if (!ggml_backend_buffer_is_host(buf_w) && (host_tensors.empty() || !sched)) {
        std::fprintf(stderr, "Decoder::forward: weights are not in host memory\n");
        return false;
    }
    std::string err;
    if (!check_model(&err)) {
        std::fprintf(stderr, "Decoder::forward: %s\n", err.c_str());
        return false;
    }
    for (int q = 0; q < N_CODEBOOKS; ++q) {
        char name[64];
        if (q == 0) std::snprintf(name, sizeof name, "quantizer.rvq_first.cb.0.embedding");
        else std::snprintf(name, sizeof name, "quantizer.rvq_rest.cb.%d.embedding", q - 1);
        const int64_t rows = tensors.at(name)->ne[1];
        for (int t = 0; t < T; ++t) {
            const int c = codes[(size_t)q * T + t];
            if (c < 0 || c >= rows) {
                std::fprintf(stderr, "Decoder::forward: code %d of codebook %d at frame %d outside 0..%lld\n", c, q, t,
                             (long long)rows - 1);
                return false;
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Driver

std::vector<float> Decoder::forward(const std::vector<int>& codes, int T, int n_threads) {
    if (T == 0) return {};
    if (!check_codes(codes, T)) return {};
    // The host vectors between stages grow with T; running out of memory is a failed call, not
    // the end of the process.
    try {
        return run_stages(codes, T, n_threads);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "Decoder::forward: out of memory for T=%d\n", T);
        return {};
    }
}

std::vector<float> Decoder::run_stages(const std::vector<int>& codes, int T, int n_threads_asked) {
    const bool profile = yd_env_on("YDTTS_DECODER_PROFILE");
    const int n_threads = resolve_threads(n_threads_asked);
    const double t0 = yd_now_s();
    std::vector<float> h1 = stage_quantizer(codes, T, n_threads);
    const double t1 = yd_now_s();
    if (h1.empty()) return {};
    debug_dump("stage1_quantizer", h1);
    std::vector<float> h2 = stage_pre_conv(h1, T, n_threads);
    const double t2 = yd_now_s();
    if (h2.empty()) return {};
    debug_dump("stage2_pre_conv", h2);
    h1 = std::vector<float>();
    std::vector<float> h3 = stage_pre_transformer(h2, T, n_threads);
    const double t3 = yd_now_s();
    if (h3.empty()) return {};
    debug_dump("stage3_pre_transformer", h3);
    h2 = std::vector<float>();
    std::vector<float> h4 = stage_upsample(h3, T, n_threads);
    const double t4 = yd_now_s();
    if (h4.empty()) return {};
    debug_dump("stage4_upsample", h4);
    h3 = std::vector<float>();
    std::vector<float> wav = sched ? stage_bigvgan_sched(h4, 4 * T, n_threads_asked) : stage_bigvgan(h4, 4 * T, n_threads);
    const double t5 = yd_now_s();
    debug_dump("stage5_wav", wav);
    if (profile)
        std::fprintf(stderr, "decoder: T=%d  total=%.3fs  quant=%.3f preconv=%.3f pretr=%.3f upsample=%.3f bigvgan=%.3f\n", T,
                     t5 - t0, t1 - t0, t2 - t1, t3 - t2, t4 - t3, t5 - t4);
    return wav;
}

void Decoder::debug_dump(const std::string& name, const std::vector<float>& data) {
    const char* dir = yd_env_str("DECODER_DEBUG_DUMP_DIR");
    if (!dir) return;
    const std::string path = std::string(dir) + "/" + name + ".bin";
    if (!yd_write_file(path.c_str(), data.data(), sizeof(float) * data.size())) {
        std::fprintf(stderr, "debug_dump: cannot open %s\n", path.c_str());
        return;
    }
    std::fprintf(stderr, "debug dump: %s (%zu floats)\n", path.c_str(), data.size());
}

void Decoder::dump_tensor(const std::string& name, ggml_tensor* t) {
    const char* dir = yd_env_str("DECODER_DEBUG_DUMP_DIR");
    if (!dir) return;
    const std::string path = std::string(dir) + "/" + name + ".bin";
    std::vector<float> v = read_f32(t);
    if (!yd_write_file(path.c_str(), v.data(), sizeof(float) * v.size())) return;
    std::fprintf(stderr, "  dump: %s ne=[%lld,%lld] (%zu floats)\n", path.c_str(), (long long)t->ne[0],
                 (long long)t->ne[1], v.size());
}

// ---------------------------------------------------------------------------------------------
// Stage 1: sum of codebook embeddings and the two output projections.

std::vector<float> Decoder::stage_quantizer(const std::vector<int>& codes, int T, int n_threads) {
    StageGraph g(GGML_DEFAULT_GRAPH_SIZE);
    Builder b{g.ctx, *this, false, &g, &cpu_weights()};
    auto build_codes = [&](int q) {
        return g.input_i32(std::vector<int32_t>(codes.begin() + (size_t)q * T, codes.begin() + (size_t)(q + 1) * T));
    };
    ggml_tensor* first = ggml_get_rows(g.ctx, b.raw("quantizer.rvq_first.cb.0.embedding"), build_codes(0));
    ggml_tensor* rest = nullptr;
    char name[64];
    for (int q = 0; q < 15; ++q) {
        std::snprintf(name, sizeof name, "quantizer.rvq_rest.cb.%d.embedding", q);
        ggml_tensor* r = ggml_get_rows(g.ctx, b.raw(name), build_codes(q + 1));
        rest = rest ? ggml_add(g.ctx, rest, r) : r;
    }
    auto apply_proj = [&](const char* wname, ggml_tensor* x) {
        ggml_tensor* W = b.w(wname);
        return ggml_mul_mat(g.ctx, ggml_reshape_2d(g.ctx, W, W->ne[1], W->ne[2]), x);
    };
    ggml_tensor* out_first = apply_proj("quantizer.rvq_first.output_proj.weight", first);
    ggml_tensor* out_rest = apply_proj("quantizer.rvq_rest.output_proj.weight", rest);
    ggml_tensor* out = ggml_add(g.ctx, out_first, out_rest);
    for (ggml_tensor* t : {first, rest, out_first, out_rest, out}) ggml_set_output(t);
    ggml_build_forward_expand(g.gf, out);
    if (!g.run_cpu(n_threads, "quantizer")) return {};
    if (yd_env_present("DECODER_DEBUG_DUMP_DIR")) {
        dump_tensor("q_sum_first", first);
        dump_tensor("q_sum_rest", rest);
        dump_tensor("q_out_first", out_first);
        dump_tensor("q_out_rest", out_rest);
    }
    return read_f32(out);
}

// Stage 2: causal pre-convolution, two zero frames before the input and one after.

std::vector<float> Decoder::stage_pre_conv(const std::vector<float>& h1, int T, int n_threads) {
    const int64_t D = cfg.codebook_dim, Tp = T + 3;
    StageGraph g(GGML_DEFAULT_GRAPH_SIZE);
    Builder b{g.ctx, *this, false, &g, &cpu_weights()};
    std::vector<float> xs((size_t)(Tp * D), 0.0f);
    for (int64_t t = 0; t < T; ++t)
        for (int64_t c = 0; c < D; ++c) xs[(size_t)(c * Tp + 2 + t)] = h1[(size_t)(t * D + c)];
    ggml_tensor* x = g.input_f32(std::move(xs), Tp, D);
    ggml_tensor* y = b.conv_tc(x, "pre_conv.weight", 0, 1, T);  // first T of Tp - K + 1 frames
    y = ggml_add(g.ctx, y, b.per_channel_tc("pre_conv.bias"));
    ggml_tensor* out = b.transpose(y);  // [C, T]
    ggml_set_output(out);
    ggml_build_forward_expand(g.gf, out);
    if (!g.run_cpu(n_threads, "pre_conv")) return {};
    return read_f32(out);
}

// Stage 3: causal transformer with RoPE and per-channel layer scales.

std::vector<float> Decoder::stage_pre_transformer(const std::vector<float>& h2, int T, int n_threads,
                                                  DecoderKvCache* kv) {
    const int64_t C = cfg.latent_dim;
    const int n_heads = cfg.num_attention_heads, hd = cfg.head_dim;
    const float eps = cfg.rms_norm_eps;
    // The layer count comes from the file: the graph and its context grow with it (a layer makes
    // about 50 tensors on either path).
    StageGraph g(std::max<size_t>(8192, 512 + (size_t)128 * (size_t)cfg.num_hidden_layers));
    Builder b{g.ctx, *this, fused_vocoder, &g, &cpu_weights()};
    ggml_context* ctx = g.ctx;
    ggml_tensor* x = g.input_f32(h2, C, T);
    x = b.linear(x, "pre_transformer.input_proj.weight", "pre_transformer.input_proj.bias");
    const int n_past = kv ? kv->n : 0;
    if (kv) {
        kv->k.resize(cfg.num_hidden_layers);
        kv->v.resize(cfg.num_hidden_layers);
        // kept from another model (the decoder reloaded under a stream): refused, never read past
        const size_t need = (size_t)hd * n_heads * n_past;
        for (int L = 0; L < cfg.num_hidden_layers; ++L)
            if (kv->k[L].size() != need || kv->v[L].size() != need) {
                std::fprintf(stderr, "Decoder::forward: keys and values of %d frames do not fit this model\n", n_past);
                return {};
            }
    }
    std::vector<ggml_tensor*> k_out, v_out;
    std::vector<int32_t> pos(T);
    for (int i = 0; i < T; ++i) pos[i] = n_past + i;
    ggml_tensor* positions = g.input_i32(std::move(pos));
    const float scale = 1.0f / std::sqrt((float)hd);
    char layer[64];
    for (int L = 0; L < cfg.num_hidden_layers; ++L) {
        std::snprintf(layer, sizeof layer, "pre_transformer.%d", L);
        const std::string l = layer;
        ggml_tensor* residual = x;
        ggml_tensor* xn = ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), b.w(l + ".input_norm.weight"));
        ggml_tensor* q = ggml_reshape_3d(ctx, b.linear(xn, l + ".attn.q.weight", ""), hd, n_heads, T);
        ggml_tensor* k = ggml_reshape_3d(ctx, b.linear(xn, l + ".attn.k.weight", ""), hd, n_heads, T);
        ggml_tensor* v = ggml_reshape_3d(ctx, b.linear(xn, l + ".attn.v.weight", ""), hd, n_heads, T);
        q = ggml_rope_ext(ctx, q, positions, nullptr, hd, GGML_ROPE_TYPE_NEOX, 0, cfg.rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
        k = ggml_rope_ext(ctx, k, positions, nullptr, hd, GGML_ROPE_TYPE_NEOX, 0, cfg.rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
        if (kv) {
            // the earlier frames' keys and values come first: every query sees exactly the keys
            // and values of a call over all the frames
            if (n_past > 0) {
                k = ggml_concat(ctx, g.input_f32(std::move(kv->k[L]), hd, n_heads, n_past), k, 2);
                v = ggml_concat(ctx, g.input_f32(std::move(kv->v[L]), hd, n_heads, n_past), v, 2);
            }
            // without earlier frames v is a view of its projection, whose memory the allocator
            // would hand to later nodes unless the projection itself is kept
            ggml_set_output(k->view_src ? k->view_src : k);
            ggml_set_output(v->view_src ? v->view_src : v);
            k_out.push_back(k);
            v_out.push_back(v);
        }
        ggml_tensor* o = b.fused ? dec_attention(ctx, q, k, v, n_past, scale) : nullptr;  // [hd * heads, T]
        if (!o) {
            q = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));  // [hd, T, heads]
            k = ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3));  // [hd, keys, heads]
            v = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [keys, hd, heads]
            ggml_tensor* scores = ggml_mul_mat(ctx, k, q);          // [keys, T queries, heads]
            // keys after the query set to -inf in the graph itself: no T x T mask on the host
            ggml_tensor* probs = ggml_soft_max_ext(ctx, ggml_diag_mask_inf(ctx, scores, n_past), nullptr, scale, 0.0f);
            o = ggml_mul_mat(ctx, v, probs);                        // [hd, T, heads]
            o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));  // [hd, heads, T]
            o = ggml_reshape_2d(ctx, o, (int64_t)hd * n_heads, T);
        }
        x = ggml_add(ctx, residual, ggml_mul(ctx, b.linear(o, l + ".attn.o.weight", ""), b.w(l + ".attn_layerscale")));
        residual = x;
        xn = ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), b.w(l + ".post_attn_norm.weight"));
        ggml_tensor* gate = b.linear(xn, l + ".mlp.gate.weight", "");
        ggml_tensor* up = b.linear(xn, l + ".mlp.up.weight", "");
        ggml_tensor* mid = ggml_mul(ctx, ggml_silu(ctx, gate), up);
        x = ggml_add(ctx, residual, ggml_mul(ctx, b.linear(mid, l + ".mlp.down.weight", ""), b.w(l + ".mlp_layerscale")));
    }
    x = ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), b.w("pre_transformer.norm.weight"));
    x = b.linear(x, "pre_transformer.output_proj.weight", "pre_transformer.output_proj.bias");
    ggml_set_output(x);
    ggml_build_forward_expand(g.gf, x);
    if (!g.run_cpu(n_threads, "pre_transformer")) return {};
    if (kv) {
        for (size_t L = 0; L < k_out.size(); ++L) {
            kv->k[L] = read_f32(k_out[L]);
            kv->v[L] = read_f32(v_out[L]);
        }
        kv->n = n_past + T;
    }
    return read_f32(x);
}

// Stage 4: two blocks of stride-2 transposed convolution and ConvNeXt, 4T frames out.

std::vector<float> Decoder::stage_upsample(const std::vector<float>& h3, int T, int n_threads, StageCarry* carry) {
    const int64_t C = cfg.latent_dim;
    StageGraph g(4096);
    Builder b{g.ctx, *this, fused_vocoder, &g, &cpu_weights()};
    CarryIo io{carry, g, false};
    ggml_context* ctx = g.ctx;
    ggml_tensor* x = g.input_f32(h3, C, T);  // [C, frames]
    char blk[64];
    for (int s = 0; s < 2; ++s) {
        std::snprintf(blk, sizeof blk, "upsample.%d", s);
        const std::string bl = blk;
        const int64_t frames = x->ne[1];
        const int64_t K = tensors.at(bl + ".convtr.weight")->ne[0];
        // A stream gives each causal layer its left context and keeps the new frames only: the
        // ceil(K / 2) - 1 input frames an output frame also sums, the 6 frames the depthwise
        // convolution sees before it.
        const int64_t Lc = carry ? (K + 1) / 2 - 1 : 0, Ld = carry ? DW_KERNEL - 1 : 0;
        if (Lc) x = io.extend(x, Lc, 1);
        const int64_t keep = carry ? 2 * (Lc + frames) : (frames - 1) * 2 + K;
        // [C, frames'], every output frame kept in one pass
        if (fused_vocoder) {
            ggml_tensor* y = b.convtr_fused(x, bl + ".convtr.weight", bl + ".convtr.bias", 2, keep, true);
            x = Lc ? ggml_view_2d(ctx, y, C, keep - 2 * Lc, y->nb[1], (size_t)(2 * Lc) * y->nb[1]) : y;
        } else {
            ggml_tensor* y = b.convtr_tc(b.transpose(x), bl + ".convtr.weight", 2, keep);
            y = ggml_add(ctx, y, b.per_channel_tc(bl + ".convtr.bias"));
            x = b.transpose(b.frames_from(y, 2 * Lc));
        }
        ggml_tensor* residual = x;
        // h [C, F]: the depthwise 7-tap convolution over the 6 frames before (zero or carried) and
        // the frames
        ggml_tensor* h;
        const int64_t F = x->ne[1];
        if (fused_vocoder) {
            ggml_tensor* xc = Ld ? io.extend(x, Ld, 1) : x;
            ggml_tensor* args[3] = {xc, b.w(bl + ".cnx.dwconv.weight"), b.w(bl + ".cnx.dwconv.bias")};
            h = ggml_set_name(ggml_custom_4d(ctx, GGML_TYPE_F32, C, F, 1, 1, args, 3, op_depthwise_cf, GGML_N_TASKS_MAX, nullptr),
                              "depthwise");
        } else {
            ggml_tensor* xt = b.transpose(x);  // [frames', C]
            if (Ld) xt = io.extend(xt, Ld);
            // one channel per batch
            ggml_tensor* Wdw = b.raw(bl + ".cnx.dwconv.weight");  // [7, 1, C]
            ggml_tensor* cols = ggml_im2col(ctx, Wdw, ggml_reshape_3d(ctx, xt, F + Ld, 1, C), 1, 0, (int)(DW_KERNEL - 1 - Ld),
                                            0, 1, 0, false, GGML_TYPE_F32);  // [7, F + 6 - Ld, C]
            cols = ggml_view_3d(ctx, cols, DW_KERNEL, F, C, cols->nb[1], cols->nb[2], 0);
            ggml_tensor* dw = ggml_mul_mat(ctx, cols, b.w(bl + ".cnx.dwconv.weight"));  // [F, 1, C]
            dw = ggml_reshape_2d(ctx, dw, F, C);
            dw = ggml_add(ctx, dw, b.per_channel_tc(bl + ".cnx.dwconv.bias"));
            h = b.transpose(dw);
        }
        h = ggml_norm(ctx, h, LN_EPS);
        h = ggml_add(ctx, ggml_mul(ctx, h, b.w(bl + ".cnx.norm.weight")), b.w(bl + ".cnx.norm.bias"));
        ggml_tensor* g = fused_vocoder ? bias_gelu(ctx, b.linear(h, bl + ".cnx.pwconv1.weight", ""), b.w(bl + ".cnx.pwconv1.bias"))
                                       : nullptr;
        if (!g) g = ggml_gelu_erf(ctx, b.linear(h, bl + ".cnx.pwconv1.weight", bl + ".cnx.pwconv1.bias"));
        h = b.linear(g, bl + ".cnx.pwconv2.weight", bl + ".cnx.pwconv2.bias");
        x = ggml_add(ctx, residual, ggml_mul(ctx, h, b.w(bl + ".cnx.gamma")));
    }
    ggml_tensor* out = ggml_view_2d(ctx, x, C, 4 * (int64_t)T, x->nb[1], 0);  // first 4T frames
    out = ggml_cont(ctx, out);
    ggml_set_output(out);
    ggml_build_forward_expand(g.gf, out);
    if (!g.run_cpu(n_threads, "upsample")) return {};
    if (carry) io.save();
    return read_f32(out);
}

// Stage 5, CPU variant: Snake constants computed for this call, graph on the CPU.

std::vector<float> Decoder::stage_bigvgan(const std::vector<float>& h4, int Tin, int n_threads, StageCarry* carry) {
    const int64_t C = cfg.latent_dim;
    StageGraph g(16384);
    Builder b{g.ctx, *this, fused_vocoder, &g};
    ggml_tensor* in = g.input_f32(h4, C, Tin);
    auto precompute_snake = [&](const std::string& an, const std::string& bn, ggml_tensor** a_eff, ggml_tensor** inv_b) {
        ggml_tensor* alpha = gguf_tensor(tensors, an);
        ggml_tensor* beta = gguf_tensor(tensors, bn);
        if (!alpha || !beta) return false;
        const int64_t n = alpha->ne[0];
        std::vector<float> av = read_f32(alpha), bv = read_f32(beta), ae(n), ib(n);
        for (int64_t c = 0; c < n; ++c) {
            ae[c] = std::exp(av[c]);
            ib[c] = 1.0f / (std::exp(bv[c]) + SNAKE_EPS);
        }
        *a_eff = g.input_f32(std::move(ae), n);
        *inv_b = g.input_f32(std::move(ib), n);
        return true;
    };
    auto consts = [&](const std::string& prefix) {
        Builder::Consts k{nullptr, nullptr};
        precompute_snake(prefix + ".alpha", prefix + ".beta", &k.first, &k.second);
        return k;
    };
    CarryIo io{carry, g, b.fused};
    VocoderExtend extend;
    if (carry) extend = [&](ggml_tensor* x, int64_t L) { return io.extend(x, L); };
    ggml_tensor* y = build_vocoder(b, cfg, in, consts, extend);
    ggml_set_output(y);
    ggml_build_forward_expand(g.gf, y);
    if (!g.run_cpu(n_threads, "bigvgan")) return {};
    if (carry) io.save();
    const int64_t F = y->ne[0];
    std::vector<float> wav((size_t)F);
    ggml_backend_tensor_get(y, wav.data(), 0, (size_t)F * sizeof(float));
    clamp_samples(wav);
    return wav;
}

// Stage 5, scheduler variant: constants made at load, graph placed by the decoder's scheduler.

std::vector<float> Decoder::stage_bigvgan_sched(const std::vector<float>& h4, int Tin, int n_threads_asked, StageCarry* carry) {
    // The count asked for, else the decoder's usual one: never what an earlier call left set.
    const int n_threads = resolve_threads(n_threads_asked);
    for (ggml_backend_t be : backends)
        if (be && ggml_backend_is_cpu(be)) ggml_backend_cpu_set_n_threads(be, n_threads);
    const int64_t C = cfg.latent_dim;
    StageGraph g(16384, 16u << 20);
    // Snake fused into one CPU operation only when every back-end is the CPU: another device would
    // have to hand the activation back to the CPU for it.
    Builder b{g.ctx, *this, fused_vocoder && all_backends_cpu(backends), &g};
    ggml_tensor* in = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, C, Tin);
    ggml_set_name(in, "bigvgan_input");
    ggml_set_input(in);
    auto consts = [&](const std::string& prefix) {
        auto it = snake_consts.find(prefix);
        if (it == snake_consts.end()) {
            std::fprintf(stderr, "bigvgan_sched: snake const not found for %s\n", prefix.c_str());
            return Builder::Consts{nullptr, nullptr};
        }
        return Builder::Consts{it->second.first, it->second.second};
    };
    CarryIo io{carry, g, b.fused};
    VocoderExtend extend;
    if (carry) extend = [&](ggml_tensor* x, int64_t L) { return io.extend(x, L); };
    ggml_tensor* y = build_vocoder(b, cfg, in, consts, extend);
    ggml_set_name(y, "bigvgan_output");
    ggml_set_output(y);
    ggml_build_forward_expand(g.gf, y);
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, g.gf)) {
        std::fprintf(stderr, "bigvgan_sched: sched_alloc_graph FAIL\n");
        return {};
    }
    ggml_backend_tensor_set(in, h4.data(), 0, ggml_nbytes(in));
    g.upload_inputs();
    if (ggml_backend_sched_graph_compute(sched, g.gf) != GGML_STATUS_SUCCESS) {
        std::fprintf(stderr, "bigvgan_sched: sched_graph_compute FAIL\n");
        return {};
    }
    if (carry) io.save();
    const int64_t F = y->ne[0];
    std::vector<float> wav((size_t)F);
    ggml_backend_tensor_get(y, wav.data(), 0, (size_t)F * sizeof(float));
    clamp_samples(wav);
    return wav;
}

}  // namespace tts
}  // namespace ydrela
