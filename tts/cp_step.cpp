#include "cp_step.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "cp_inference.h"
#include "dec_simd.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "yd_ggml_ctx.h"

namespace ydrela::tts {

namespace {

using namespace simd;

constexpr int kWidth = 1024;
constexpr int kLayers = 5;
constexpr int kHeads = 16;
constexpr int kKvHeads = 8;
constexpr int kHeadDim = 128;
constexpr int kQkv = (kHeads + 2 * kKvHeads) * kHeadDim;  // 4096: q, k, v of one row side by side
constexpr int kCodes = 2048;
constexpr int kMaxPos = 16;
constexpr int kMaxRows = 2;
constexpr float kEps = 1e-6f;
constexpr float kAttnScale = 0.088388346f;
constexpr double kRopeBase = 1000000.0;

// Rows per pass of a product: the activation's vectors are loaded once for R weight rows.
constexpr int R = 4;
constexpr int kAhead = 2;

// --- products ---------------------------------------------------------------------------------

template <bool half>
inline vf wload(const char* row, int64_t i) {
    if constexpr (half) return vload_half((const uint16_t*)row + i);
    else return vload((const float*)row + i);
}

template <bool half>
inline float wat(const char* row, int64_t i) {
    if constexpr (half) return half_to_float(((const uint16_t*)row)[i]);
    else return ((const float*)row)[i];
}

// pf: the rows kAhead passes on, fetched into the second-level cache at the pace this pass reads
// its own (the hardware's prefetcher follows the R streams of a pass too late: a product ran at
// half the read bandwidth). Two passes ahead into the second level measured a little faster at 2
// threads than one pass ahead into the first, and the same at 4 and 8.
template <bool half, int n, int r>
__attribute__((always_inline)) inline void block(const char* w, size_t stride, int64_t k, const float* a, float* out,
                                                 int64_t ldo, const float* res, const char* pf) {
    constexpr int64_t elem = half ? 2 : 4;
    const int64_t whole = k / V * V;
    vf acc[r][n];
#pragma GCC unroll 8
    for (int i = 0; i < r; ++i)
#pragma GCC unroll 2
        for (int c = 0; c < n; ++c) acc[i][c] = vf{};
    for (int64_t j = 0; j < whole; j += V) {
        if (pf) {
            const char* p = pf + j * elem * r;
            for (int64_t o = 0; o < V * elem * r; o += 64) __builtin_prefetch(p + o, 0, 2);
        }
        vf av[n];
#pragma GCC unroll 2
        for (int c = 0; c < n; ++c) {
            av[c] = vload(a + c * k + j);
            in_register(av[c]);
        }
#pragma GCC unroll 8
        for (int i = 0; i < r; ++i) {
            const vf wv = wload<half>(w + i * stride, j);
#pragma GCC unroll 2
            for (int c = 0; c < n; ++c) acc[i][c] = vfma(wv, av[c], acc[i][c]);
        }
    }
#pragma GCC unroll 8
    for (int i = 0; i < r; ++i)
#pragma GCC unroll 2
        for (int c = 0; c < n; ++c) {
            float s = hsum(acc[i][c]);
            for (int64_t j = whole; j < k; ++j) s = std::fma(wat<half>(w + i * stride, j), a[c * k + j], s);
            out[c * ldo + i] = res ? res[c * ldo + i] + s : s;
        }
}

template <bool half, int n>
void rows_product(const CPRows& w, int64_t r0, int64_t r1, const float* a, float* out, int64_t ldo, const float* res) {
    const char* base = (const char*)w.data;
    int64_t r = r0;
    for (; r + R <= r1; r += R) {
        const char* next = r + (kAhead + 1) * R <= r1 ? base + (r + kAhead * R) * w.stride : nullptr;
        block<half, n, R>(base + r * w.stride, w.stride, w.k, a, out + r, ldo, res ? res + r : nullptr, next);
    }
    for (; r < r1; ++r) block<half, n, 1>(base + r * w.stride, w.stride, w.k, a, out + r, ldo, res ? res + r : nullptr, nullptr);
}

// Thread ith's share of `rows` rows, in whole passes of R rows.
void share(int64_t rows, int ith, int nth, int64_t& r0, int64_t& r1) {
    const int64_t blocks = (rows + R - 1) / R;
    r0 = std::min(rows, blocks * ith / nth * R);
    r1 = std::min(rows, blocks * (ith + 1) / nth * R);
}

// --- the small operations every thread does itself ----------------------------------------------

// y = x / sqrt(mean(x^2) + eps) * g over k values.
void rms_mul(const float* x, const float* g, int64_t k, float* y) {
    const int64_t whole = k / V * V;
    vf acc = vf{};
    for (int64_t i = 0; i < whole; i += V) {
        const vf v = vload(x + i);
        acc = vfma(v, v, acc);
    }
    float ss = hsum(acc);
    for (int64_t i = whole; i < k; ++i) ss = std::fma(x[i], x[i], ss);
    const float scale = 1.0f / std::sqrt(ss / (float)k + kEps);
    const vf sv = vset(scale);
    for (int64_t i = 0; i < whole; i += V) vstore(y + i, vload(x + i) * sv * vload(g + i));
    for (int64_t i = whole; i < k; ++i) y[i] = x[i] * scale * g[i];
}

float dot_head(const float* a, const float* b) {
    vf acc = vf{};
    for (int i = 0; i < kHeadDim; i += V) acc = vfma(vload(a + i), vload(b + i), acc);
    return hsum(acc);
}

// silu(g) * u: g / (1 + e^-g) with e^-|g| only ever taken of a non-positive value.
inline vf swiglu_v(vf g, vf u) {
    const vf e = exp_neg(g >= vf{} ? -g : g);  // e^-|g|
    const vf one = vset(1.0f);
    return g * (g >= vf{} ? one / (one + e) : e / (one + e)) * u;
}

// Over n values; the last ones as a whole vector too, so that a value's bits do not depend on where
// a thread's share ends.
void swiglu(const float* g, const float* u, int64_t n, float* out) {
    const int64_t whole = n / V * V;
    for (int64_t i = 0; i < whole; i += V) vstore(out + i, swiglu_v(vload(g + i), vload(u + i)));
    if (whole < n) {
        const size_t rest = (size_t)(n - whole) * sizeof(float);
        vf gv = vf{}, uv = vf{};
        std::memcpy(&gv, g + whole, rest);
        std::memcpy(&uv, u + whole, rest);
        const vf o = swiglu_v(gv, uv);
        std::memcpy(out + whole, &o, rest);
    }
}

// A spinning barrier for the node's team. The team is the nth threads ggml runs the node with, so
// it holds however many threads ggml actually got. A waiter that has spun for long yields its core:
// on a machine with fewer free cores than threads the one it waits for may need it.
struct alignas(64) Barrier {
    std::atomic<int> arrived{0};
    alignas(64) std::atomic<unsigned> passed{0};

    void wait(int nth) {
        if (nth <= 1) return;
        const unsigned gen = passed.load(std::memory_order_relaxed);
        if (arrived.fetch_add(1, std::memory_order_acq_rel) == nth - 1) {
            arrived.store(0, std::memory_order_relaxed);
            passed.store(gen + 1, std::memory_order_release);
            return;
        }
        for (int spin = 0; passed.load(std::memory_order_acquire) == gen; ++spin) {
            if (spin < 4096) relax();
            else std::this_thread::yield();
        }
    }
    static void relax() {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        __asm__ __volatile__("yield");
#endif
    }
};

// Each thread's own working rows, on whole cache lines: a vector load of the activations never
// straddles two.
struct alignas(64) Local {
    float h[kMaxRows][kWidth];               // normed input of the current products
    float q[kMaxRows][kHeads * kHeadDim];    // queries after norm and positions
    float k[kMaxRows][kKvHeads * kHeadDim];  // new keys after norm and positions
    float att[kMaxRows][kHeads * kHeadDim];  // attention output
    float s[kMaxPos + 16];                   // one head's scores, padded for whole vectors
    float y[kWidth];                         // final state of the last row
    std::vector<float> g, u;                 // the thread's gate and up outputs, [kMaxRows][ffn]
};

}  // namespace

struct CPStepNet {
    CPStepLayer layer[kLayers];
    const float* out_norm = nullptr;
    int64_t ffn = 0;
    float rope_cos[kMaxPos][kHeadDim / 2];
    float rope_sin[kMaxPos][kHeadDim / 2];

    // this run
    int n_new = 1;
    int pos0 = 0;
    const float* head = nullptr;
    bool four_acc = true;

    // shared between the team's stages
    alignas(64) float x[kMaxRows][kWidth];  // the residual stream
    alignas(64) float qkv[kMaxRows][kQkv];
    std::vector<float> act;                 // [kMaxRows][ffn]
    Barrier barrier;
    std::vector<Local> locals;              // one per planned thread

    ggml_context* ctx = nullptr;
    void* ctx_mem = nullptr;
    ggml_cgraph* gf = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_cplan plan = {};
    int plan_threads = 0;
    std::vector<uint8_t> work;
};

namespace {

// NEOX positions: value i turns with value i + 64 by pos * base^(-2i/128).
void rope_rows(const CPStepNet& N, float* v, int heads, int pos) {
    const float* c = N.rope_cos[pos];
    const float* s = N.rope_sin[pos];
    for (int h = 0; h < heads; ++h) {
        float* x = v + h * kHeadDim;
        for (int i = 0; i < kHeadDim / 2; i += V) {
            const vf x0 = vload(x + i), x1 = vload(x + i + kHeadDim / 2);
            const vf cv = vload(c + i), sv = vload(s + i);
            vstore(x + i, x0 * cv - x1 * sv);
            vstore(x + i + kHeadDim / 2, x0 * sv + x1 * cv);
        }
    }
}

// Queries and keys of the new rows normed and turned, then every query head's attention over the
// positions so far: the earlier ones from the cache, the new ones from this thread's own rows.
// Thread 0 also writes the new keys and values into the cache; the others read only earlier
// positions of it.
void attention(CPStepNet& N, const CPStepLayer& L, Local& T, int ith) {
    const int n = N.n_new, pos0 = N.pos0;
    for (int c = 0; c < n; ++c) {
        const float* row = N.qkv[c];
        for (int h = 0; h < kHeads; ++h) rms_mul(row + h * kHeadDim, L.q_norm, kHeadDim, T.q[c] + h * kHeadDim);
        for (int h = 0; h < kKvHeads; ++h)
            rms_mul(row + (kHeads + h) * kHeadDim, L.k_norm, kHeadDim, T.k[c] + h * kHeadDim);
        rope_rows(N, T.q[c], kHeads, pos0 + c);
        rope_rows(N, T.k[c], kKvHeads, pos0 + c);
        if (ith == 0) {
            std::memcpy(L.k_cache + (size_t)(pos0 + c) * kKvHeads * kHeadDim, T.k[c], sizeof T.k[c]);
            std::memcpy(L.v_cache + (size_t)(pos0 + c) * kKvHeads * kHeadDim, row + (kHeads + kKvHeads) * kHeadDim,
                        sizeof T.k[c]);
        }
    }
    for (int c = 0; c < n; ++c) {
        const int keys = pos0 + c + 1;
        for (int h = 0; h < kHeads; ++h) {
            const int m = h / 2;
            auto key = [&](int t) {
                return t < pos0 ? L.k_cache + ((size_t)t * kKvHeads + m) * kHeadDim : T.k[t - pos0] + m * kHeadDim;
            };
            auto value = [&](int t) {
                return t < pos0 ? L.v_cache + ((size_t)t * kKvHeads + m) * kHeadDim
                                : N.qkv[t - pos0] + (kHeads + kKvHeads + m) * kHeadDim;
            };
            const float* q = T.q[c] + h * kHeadDim;
            float mx = -INFINITY;
            for (int t = 0; t < keys; ++t) {
                T.s[t] = dot_head(q, key(t)) * kAttnScale;
                mx = std::max(mx, T.s[t]);
            }
            for (int t = keys; t < (keys + V - 1) / V * V; ++t) T.s[t] = mx;  // lanes past the keys: never summed
            float sum = 0.0f;
            for (int t = 0; t < keys; t += V) {
                const vf e = exp_neg(vload(T.s + t) - vset(mx));
                vstore(T.s + t, e);
            }
            for (int t = 0; t < keys; ++t) sum += T.s[t];
            const float inv = 1.0f / sum;
            float* o = T.att[c] + h * kHeadDim;
            for (int d = 0; d < kHeadDim; d += V) {
                vf acc = vf{};
                for (int t = 0; t < keys; ++t) acc = vfma(vset(T.s[t] * inv), vload(value(t) + d), acc);
                vstore(o + d, acc);
            }
        }
    }
}

void product(const CPRows& w, int ith, int nth, const float* a, int n, float* out, int64_t ldo, const float* res) {
    int64_t r0, r1;
    share(w.rows, ith, nth, r0, r1);
    cp_rows_product(w, r0, r1, a, n, out, ldo, res);
}

void step_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    CPStepNet& N = *(CPStepNet*)userdata;
    Local& T = N.locals[ith];  // ggml runs at most the planned count of threads
    const int n = N.n_new;
    const int64_t F = N.ffn;
    for (int l = 0; l < kLayers; ++l) {
        const CPStepLayer& L = N.layer[l];
        for (int c = 0; c < n; ++c) rms_mul(N.x[c], L.attn_norm, kWidth, T.h[c]);
        product(L.q, ith, nth, T.h[0], n, N.qkv[0], kQkv, nullptr);
        product(L.k, ith, nth, T.h[0], n, N.qkv[0] + kHeads * kHeadDim, kQkv, nullptr);
        product(L.v, ith, nth, T.h[0], n, N.qkv[0] + (kHeads + kKvHeads) * kHeadDim, kQkv, nullptr);
        N.barrier.wait(nth);

        attention(N, L, T, ith);
        product(L.o, ith, nth, T.att[0], n, N.x[0], kWidth, N.x[0]);
        N.barrier.wait(nth);

        for (int c = 0; c < n; ++c) rms_mul(N.x[c], L.ffn_norm, kWidth, T.h[c]);
        int64_t r0, r1;
        share(F, ith, nth, r0, r1);
        cp_rows_product(L.gate, r0, r1, T.h[0], n, T.g.data(), F, nullptr);
        cp_rows_product(L.up, r0, r1, T.h[0], n, T.u.data(), F, nullptr);
        for (int c = 0; c < n; ++c) swiglu(T.g.data() + c * F + r0, T.u.data() + c * F + r0, r1 - r0, N.act.data() + c * F + r0);
        N.barrier.wait(nth);

        product(L.down, ith, nth, N.act.data(), n, N.x[0], kWidth, N.x[0]);
        N.barrier.wait(nth);
    }
    rms_mul(N.x[n - 1], N.out_norm, kWidth, T.y);
    // whole 8-row blocks of logits a thread: every logit is its own dot product in the chosen order
    const int blocks = kCodes / 8;
    const int b0 = blocks * ith / nth, b1 = blocks * (ith + 1) / nth;
    if (b1 > b0)
        cp_head_logits(T.y, N.head + (size_t)b0 * 8 * kWidth, (b1 - b0) * 8, (float*)dst->data + (size_t)b0 * 8,
                       N.four_acc);
}

}  // namespace

void cp_rows_product(const CPRows& w, int64_t r0, int64_t r1, const float* a, int n, float* out, int64_t ldo,
                     const float* res) {
    if (r1 <= r0) return;
    if (w.f16) {
        if (n == 1) rows_product<true, 1>(w, r0, r1, a, out, ldo, res);
        else rows_product<true, 2>(w, r0, r1, a, out, ldo, res);
    } else {
        if (n == 1) rows_product<false, 1>(w, r0, r1, a, out, ldo, res);
        else rows_product<false, 2>(w, r0, r1, a, out, ldo, res);
    }
}

CPStepNet* cp_step_net_new(const CPStepLayer (&layers)[5], const float* out_norm, int64_t ffn) {
    auto* N = new (std::nothrow) CPStepNet();
    if (!N) return nullptr;
    for (int l = 0; l < kLayers; ++l) N->layer[l] = layers[l];
    N->out_norm = out_norm;
    N->ffn = ffn;
    for (int p = 0; p < kMaxPos; ++p)
        for (int i = 0; i < kHeadDim / 2; ++i) {
            const double a = p * std::pow(kRopeBase, -2.0 * i / kHeadDim);
            N->rope_cos[p][i] = (float)std::cos(a);
            N->rope_sin[p][i] = (float)std::sin(a);
        }
    N->act.assign((size_t)(kMaxRows * ffn), 0.0f);
    N->ctx = yd_ggml_ctx_new(ggml_graph_overhead_custom(8, false) + 4 * ggml_tensor_overhead() + kCodes * sizeof(float) + 1024,
                             false, &N->ctx_mem);
    if (!N->ctx) {
        delete N;
        return nullptr;
    }
    N->logits = ggml_custom_4d(N->ctx, GGML_TYPE_F32, kCodes, 1, 1, 1, nullptr, 0, step_node, GGML_N_TASKS_MAX, N);
    N->gf = ggml_new_graph_custom(N->ctx, 8, false);
    ggml_build_forward_expand(N->gf, N->logits);
    return N;
}

void cp_step_net_free(CPStepNet*& net) {
    if (!net) return;
    yd_ggml_ctx_free(net->ctx, net->ctx_mem);
    delete net;
    net = nullptr;
}

bool cp_step_run(CPStepNet* N, const float* x, int n_new, int pos0, const float* head, bool four_acc, int n_threads,
                 float** logits) {
    if (!N || n_new < 1 || n_new > kMaxRows || pos0 < 0 || pos0 + n_new > kMaxPos) return false;
    std::memcpy(N->x, x, (size_t)n_new * kWidth * sizeof(float));
    N->n_new = n_new;
    N->pos0 = pos0;
    N->head = head;
    N->four_acc = four_acc;
    if (n_threads < 1) n_threads = 1;
    if (N->plan_threads != n_threads) {
        N->locals.resize((size_t)n_threads);
        for (Local& T : N->locals) {
            T.g.resize((size_t)(kMaxRows * N->ffn));
            T.u.resize((size_t)(kMaxRows * N->ffn));
        }
        N->plan = ggml_graph_plan(N->gf, n_threads, nullptr);
        N->work.resize(N->plan.work_size);
        N->plan.work_data = N->plan.work_size ? N->work.data() : nullptr;
        N->plan_threads = n_threads;
    }
    if (ggml_graph_compute(N->gf, &N->plan) != GGML_STATUS_SUCCESS) return false;
    *logits = (float*)N->logits->data;
    return true;
}

}  // namespace ydrela::tts
