#include "cp_inference.h"
#include "cp_step.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "gguf.h"
#include "gguf_loader.h"
#include "yd_clock.h"
#include "yd_env.h"
#include "yd_f32_table.h"
#include "yd_ggml_ctx.h"
#include "yd_mapped_file.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__ARM_NEON)
#include <arm_neon.h>
#elif defined(__x86_64__)
#include <immintrin.h>
#endif

// The logit orders are fixed to the bit: no multiply-add may be fused unless written as one, even
// where the compiler's default would contract (GCC's fast mode, clang's "on").
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace ydrela::tts {

namespace {

constexpr int kWidth = 1024;
constexpr int kLayers = 5;
constexpr int kHeads = 16;
constexpr int kKvHeads = 8;
constexpr int kHeadDim = 128;
constexpr int kCodebooks = 15;
constexpr int kCodes = 2048;
constexpr int kMaxPos = 16;
constexpr size_t kTableCount = (size_t)kCodebooks * kCodes * kWidth;  // 31,457,280
constexpr size_t kGraphNodes = 8192;
constexpr float kAttnScale = 0.088388346f;
constexpr float kRopeBase = 1000000.0f;
constexpr size_t kPosBytes = (size_t)kKvHeads * kHeadDim * sizeof(float);  // one cache position
constexpr size_t kSchedMaxBackends = 16;  // ggml asserts on longer lists

const char* const kSuffixes[] = {
    ".attn_norm.weight", ".attn_q.weight",      ".attn_k.weight",     ".attn_v.weight",
    ".attn_q_norm.weight", ".attn_k_norm.weight", ".attn_output.weight", ".ffn_norm.weight",
    ".ffn_gate.weight",  ".ffn_up.weight",       ".ffn_down.weight",
};
enum { W_ATTN_NORM, W_Q, W_K, W_V, W_Q_NORM, W_K_NORM, W_O, W_FFN_NORM, W_GATE, W_UP, W_DOWN, W_COUNT };

bool cp_keep_f16(const char* name) {
    return yd_env_int("YDTTS_CP_KEEP_F16", 0) != 0 && std::strstr(name, "_norm.weight") == nullptr;
}

// Large host allocations are touched once, page by page; huge pages make that much cheaper where
// the kernel offers them on request. A hint only: nothing depends on it.
void advise_huge(void* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const uintptr_t huge = (uintptr_t)2 << 20;
    const uintptr_t b = ((uintptr_t)p + huge - 1) & ~(huge - 1);
    const uintptr_t e = ((uintptr_t)p + bytes) & ~(huge - 1);
    if (e > b) madvise((void*)b, e - b, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

// The first `count` floats of a table, mapped from the file; empty after a message on failure.
// The logit rows are read whole at every frame: their pages are entered now, not by the first
// request.
YdF32Table read_floats(const char* path, size_t count, bool populate) {
    YdF32Table t;
    const long long size = yd_file_size(path);
    if (size < 0) {
        std::fprintf(stderr, "cp_load: open fail %s\n", path);
        return t;
    }
    // exactly the table: a longer file is some other table, or a damaged one
    if ((unsigned long long)size != (unsigned long long)count * sizeof(float)) {
        std::fprintf(stderr, "cp_load: %s: %lld octets, attendu %zu\n", path, size, count * sizeof(float));
        return t;
    }
    switch (yd_f32_table_load(path, count, populate, &t)) {
        case YdMapStatus::ok:
            break;
        case YdMapStatus::open_failed:
            std::fprintf(stderr, "cp_load: open fail %s\n", path);
            break;
        case YdMapStatus::too_short:
            std::fprintf(stderr, "cp_load: short read %s\n", path);
            break;
        case YdMapStatus::map_failed:
        case YdMapStatus::no_memory:
            std::fprintf(stderr, "cp_load: cannot allocate %zu bytes for %s\n", count * sizeof(float), path);
            break;
    }
    return t;
}

// Reads one tensor's bytes from the reopened GGUF file.
bool read_tensor_bytes(FILE* f, size_t data_offset, size_t tensor_offset, std::vector<uint8_t>& buf,
                       size_t nbytes) {
    buf.resize(nbytes);
    if (fseeko(f, (off_t)(data_offset + tensor_offset), SEEK_SET) != 0) return false;
    return nbytes == 0 || std::fread(buf.data(), 1, nbytes, f) == nbytes;
}

ggml_type target_type(const ggml_tensor* src, const char* name) {
    return (src->type == GGML_TYPE_F16 && cp_keep_f16(name)) ? GGML_TYPE_F16 : GGML_TYPE_F32;
}

// A weight's bytes inside the mapped file when it can be used there as it is (same type, aligned for
// ggml), else null.
using InFile = std::unordered_map<std::string, const unsigned char*>;

const unsigned char* in_file(const InFile& at, const char* name) {
    const auto it = at.find(name);
    return it == at.end() ? nullptr : it->second;
}

// A group lies in the file as it would be joined: every part where it can be used, one after the
// other in the group's order.
bool joined_in_file(const InFile& at, ggml_tensor* const* src, char (*name)[96], int n) {
    const unsigned char* next = in_file(at, name[0]);
    for (int i = 0; i < n; ++i) {
        const unsigned char* p = in_file(at, name[i]);
        if (!p || p != next) return false;
        next = p + ggml_nbytes(src[i]);
    }
    return true;
}

// Each layer's query, key and value matrices, and its gate and up matrices, placed back to back in
// one matrix each (the named weights are views of it), so that in ggml's graphs (the recomputing and
// scheduler paths) one product serves the group: two products and their barriers less per group and
// step, and one longer stream of weights. Only where every part has the same type, width and a row
// count divisible by 4, so that ggml takes the same dot-product kernel for the group as for each
// part: every output stays the same to the bit. The cached step's own node reads each part where it
// lies, joined or not.
// A group worth joining: its parts' names, how many, and where the joined matrix comes from.
struct JoinPlan {
    char name[3][96];
    int n = 0;
    int64_t part_rows[3] = {};
    int64_t rows = 0;
    ggml_type type = GGML_TYPE_F32;
    int64_t width = 0;
    bool in_place = false;  // back to back in the mapped file: used there
};

// A group is joined only where that costs no memory: back to back in the mapped file, or with every
// part copied anyway (widened to F32, or off ggml's alignment in the file) into memory the load
// sized for it. A group whose parts are used in place but lie apart (the format allows any order)
// stays separate products.
std::vector<JoinPlan> plan_joins(ggml_context* meta, const InFile& at) {
    std::vector<JoinPlan> plans;
    const int groups[2][3] = {{W_Q, W_K, W_V}, {W_GATE, W_UP, -1}};
    for (int l = 0; l < kLayers; ++l) {
        for (const auto& grp : groups) {
            JoinPlan p;
            ggml_tensor* src[3] = {};
            bool ok = true;
            int placed = 0;
            for (; p.n < 3 && grp[p.n] >= 0; ++p.n) {
                const int i = p.n;
                std::snprintf(p.name[i], sizeof(p.name[i]), "blk.%d%s", l, kSuffixes[grp[i]]);
                src[i] = ggml_get_tensor(meta, p.name[i]);
                // a plain matrix that is not empty (a zero extent would leave its row count unbounded
                // by the file)
                ok = ok && src[i] && src[i]->ne[0] > 0 && src[i]->ne[1] > 1 && src[i]->ne[2] == 1 &&
                     src[i]->ne[3] == 1 && src[i]->ne[1] % 4 == 0 && src[i]->ne[0] == src[0]->ne[0] &&
                     target_type(src[i], p.name[i]) == target_type(src[0], p.name[0]);
                if (ok) p.rows += p.part_rows[i] = src[i]->ne[1];
                if (ok && in_file(at, p.name[i])) ++placed;
            }
            if (!ok) continue;
            p.type = target_type(src[0], p.name[0]);
            p.width = src[0]->ne[0];
            p.in_place = joined_in_file(at, src, p.name, p.n);
            if (p.in_place || placed == 0) plans.push_back(p);
        }
    }
    return plans;
}

// Memory the joined matrices take in the weights context beyond what their parts were counted for:
// one tensor record each (their data replaces the parts' own).
size_t join_overhead(const std::vector<JoinPlan>& plans) {
    return yd_size_mul(plans.size(), ggml_tensor_overhead() + GGML_MEM_ALIGN);
}

// Makes the joined matrices; the parts become views of them.
std::unordered_map<std::string, ggml_tensor*> join_layout(ggml_context* ctx, const std::vector<JoinPlan>& plans,
                                                          const InFile& at) {
    std::unordered_map<std::string, ggml_tensor*> views;
    for (const JoinPlan& p : plans) {
        const bool no_alloc = ggml_get_no_alloc(ctx);
        if (p.in_place) ggml_set_no_alloc(ctx, true);
        ggml_tensor* all = ggml_new_tensor_2d(ctx, p.type, p.width, p.rows);
        ggml_set_no_alloc(ctx, no_alloc);
        if (p.in_place) all->data = const_cast<unsigned char*>(in_file(at, p.name[0]));
        size_t off = 0;
        for (int i = 0; i < p.n; ++i) {
            views[p.name[i]] = ggml_view_2d(ctx, all, p.width, p.part_rows[i], all->nb[1], off);
            off += (size_t)p.part_rows[i] * all->nb[1];
        }
    }
    return views;
}

// --- logits -----------------------------------------------------------------------------------

// Sequential order: s = s + (y[i] * h[i]), product rounded before the add. Eight rows at a time
// as eight independent chains, each in index order.
void logits_sequential_scalar(const float* y, const float* head, int r0, int n_rows, float* out) {
    int r = r0;
    for (; r + 8 <= n_rows; r += 8) {
        const float* h = head + (size_t)r * kWidth;
        float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < kWidth; ++i) {
            const float yi = y[i];
            for (int k = 0; k < 8; ++k) {
                const float p = yi * h[(size_t)k * kWidth + i];
                s[k] = s[k] + p;
            }
        }
        for (int k = 0; k < 8; ++k) out[r + k] = s[k];
    }
    for (; r < n_rows; ++r) {
        const float* h = head + (size_t)r * kWidth;
        float s = 0.0f;
        for (int i = 0; i < kWidth; ++i) {
            const float p = y[i] * h[i];
            s = s + p;
        }
        out[r] = s;
    }
}

// Four accumulators a0..a3 of four lanes: a_m[k] sums fma over values 16b + 4m + k; then
// t = (a0 + a1) + (a2 + a3) lane by lane and (t0 + t1) + (t2 + t3).
inline float four_acc_finish(const float a[16]) {
    float t[4];
    for (int k = 0; k < 4; ++k) t[k] = (a[k] + a[4 + k]) + (a[8 + k] + a[12 + k]);
    return (t[0] + t[1]) + (t[2] + t[3]);
}

[[maybe_unused]] void logits_four_acc_scalar(const float* y, const float* head, int r0, int n_rows, float* out) {
    for (int r = r0; r < n_rows; ++r) {
        const float* h = head + (size_t)r * kWidth;
        float a[16] = {};
        for (int b = 0; b < kWidth / 16; ++b)
            for (int l = 0; l < 16; ++l) a[l] = std::fmaf(y[16 * b + l], h[16 * b + l], a[l]);
        out[r] = four_acc_finish(a);
    }
}

#if defined(__ARM_NEON) && defined(__aarch64__)
void logits_four_acc_neon(const float* y, const float* head, int n_rows, float* out) {
    for (int r = 0; r < n_rows; ++r) {
        const float* h = head + (size_t)r * kWidth;
        float32x4_t a0 = vdupq_n_f32(0.0f), a1 = a0, a2 = a0, a3 = a0;
        for (int b = 0; b < kWidth / 16; ++b) {
            const float* yb = y + 16 * b;
            const float* hb = h + 16 * b;
            a0 = vfmaq_f32(a0, vld1q_f32(yb + 0), vld1q_f32(hb + 0));
            a1 = vfmaq_f32(a1, vld1q_f32(yb + 4), vld1q_f32(hb + 4));
            a2 = vfmaq_f32(a2, vld1q_f32(yb + 8), vld1q_f32(hb + 8));
            a3 = vfmaq_f32(a3, vld1q_f32(yb + 12), vld1q_f32(hb + 12));
        }
        const float32x4_t t = vaddq_f32(vaddq_f32(a0, a1), vaddq_f32(a2, a3));
        out[r] = (vgetq_lane_f32(t, 0) + vgetq_lane_f32(t, 1)) + (vgetq_lane_f32(t, 2) + vgetq_lane_f32(t, 3));
    }
}
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CP_HAVE_X86_DISPATCH 1
// One row in two 8-lane accumulators: lo holds a0|a1, hi holds a2|a3, so each lane sees exactly
// the fused multiply-adds of its NEON counterpart. Four rows in flight hide the FMA latency.
// A lambda would not inherit the target: a build for plain x86-64 could not inline the intrinsics.
__attribute__((target("avx2,fma"))) inline float four_acc_finish_avx2(__m256 lo, __m256 hi) {
    const __m128 a01 = _mm_add_ps(_mm256_castps256_ps128(lo), _mm256_extractf128_ps(lo, 1));
    const __m128 a23 = _mm_add_ps(_mm256_castps256_ps128(hi), _mm256_extractf128_ps(hi, 1));
    float t[4];
    _mm_storeu_ps(t, _mm_add_ps(a01, a23));
    return (t[0] + t[1]) + (t[2] + t[3]);
}

__attribute__((target("avx2,fma"))) void logits_four_acc_avx2(const float* y, const float* head,
                                                              int n_rows, float* out) {
    const auto finish = four_acc_finish_avx2;
    int r = 0;
    for (; r + 4 <= n_rows; r += 4) {
        const float* h0 = head + (size_t)r * kWidth;
        const float* h1 = h0 + kWidth;
        const float* h2 = h1 + kWidth;
        const float* h3 = h2 + kWidth;
        __m256 l0 = _mm256_setzero_ps(), u0 = l0, l1 = l0, u1 = l0, l2 = l0, u2 = l0, l3 = l0, u3 = l0;
        for (int i = 0; i < kWidth; i += 16) {
            const __m256 ylo = _mm256_loadu_ps(y + i), yhi = _mm256_loadu_ps(y + i + 8);
            l0 = _mm256_fmadd_ps(ylo, _mm256_loadu_ps(h0 + i), l0);
            u0 = _mm256_fmadd_ps(yhi, _mm256_loadu_ps(h0 + i + 8), u0);
            l1 = _mm256_fmadd_ps(ylo, _mm256_loadu_ps(h1 + i), l1);
            u1 = _mm256_fmadd_ps(yhi, _mm256_loadu_ps(h1 + i + 8), u1);
            l2 = _mm256_fmadd_ps(ylo, _mm256_loadu_ps(h2 + i), l2);
            u2 = _mm256_fmadd_ps(yhi, _mm256_loadu_ps(h2 + i + 8), u2);
            l3 = _mm256_fmadd_ps(ylo, _mm256_loadu_ps(h3 + i), l3);
            u3 = _mm256_fmadd_ps(yhi, _mm256_loadu_ps(h3 + i + 8), u3);
        }
        out[r] = finish(l0, u0);
        out[r + 1] = finish(l1, u1);
        out[r + 2] = finish(l2, u2);
        out[r + 3] = finish(l3, u3);
    }
    if (r < n_rows) logits_four_acc_scalar(y, head, r, n_rows, out);
}

// Sequential order across eight rows at once: lane k is row k's own chain, so each lane still adds
// its rounded products in index order. 8x8 blocks are transposed so that a lane reads its row.
__attribute__((target("avx2"))) void logits_sequential_avx2(const float* y, const float* head,
                                                           int n_rows, float* out) {
    int r = 0;
    for (; r + 8 <= n_rows; r += 8) {
        const float* h = head + (size_t)r * kWidth;
        __m256 s = _mm256_setzero_ps();
        for (int i = 0; i < kWidth; i += 8) {
            __m256 m0 = _mm256_loadu_ps(h + 0 * kWidth + i), m1 = _mm256_loadu_ps(h + 1 * kWidth + i);
            __m256 m2 = _mm256_loadu_ps(h + 2 * kWidth + i), m3 = _mm256_loadu_ps(h + 3 * kWidth + i);
            __m256 m4 = _mm256_loadu_ps(h + 4 * kWidth + i), m5 = _mm256_loadu_ps(h + 5 * kWidth + i);
            __m256 m6 = _mm256_loadu_ps(h + 6 * kWidth + i), m7 = _mm256_loadu_ps(h + 7 * kWidth + i);
            // transpose: c_j[k] = row k, value i + j
            __m256 t0 = _mm256_unpacklo_ps(m0, m1), t1 = _mm256_unpackhi_ps(m0, m1);
            __m256 t2 = _mm256_unpacklo_ps(m2, m3), t3 = _mm256_unpackhi_ps(m2, m3);
            __m256 t4 = _mm256_unpacklo_ps(m4, m5), t5 = _mm256_unpackhi_ps(m4, m5);
            __m256 t6 = _mm256_unpacklo_ps(m6, m7), t7 = _mm256_unpackhi_ps(m6, m7);
            __m256 v0 = _mm256_shuffle_ps(t0, t2, 0x44), v1 = _mm256_shuffle_ps(t0, t2, 0xEE);
            __m256 v2 = _mm256_shuffle_ps(t1, t3, 0x44), v3 = _mm256_shuffle_ps(t1, t3, 0xEE);
            __m256 v4 = _mm256_shuffle_ps(t4, t6, 0x44), v5 = _mm256_shuffle_ps(t4, t6, 0xEE);
            __m256 v6 = _mm256_shuffle_ps(t5, t7, 0x44), v7 = _mm256_shuffle_ps(t5, t7, 0xEE);
            const __m256 c[8] = {
                _mm256_permute2f128_ps(v0, v4, 0x20), _mm256_permute2f128_ps(v1, v5, 0x20),
                _mm256_permute2f128_ps(v2, v6, 0x20), _mm256_permute2f128_ps(v3, v7, 0x20),
                _mm256_permute2f128_ps(v0, v4, 0x31), _mm256_permute2f128_ps(v1, v5, 0x31),
                _mm256_permute2f128_ps(v2, v6, 0x31), _mm256_permute2f128_ps(v3, v7, 0x31),
            };
            for (int j = 0; j < 8; ++j) {
                const __m256 p = _mm256_mul_ps(_mm256_set1_ps(y[i + j]), c[j]);
                s = _mm256_add_ps(s, p);
            }
        }
        _mm256_storeu_ps(out + r, s);
    }
    if (r < n_rows) logits_sequential_scalar(y, head, r, n_rows, out);
}

bool cpu_has_avx2_fma() {
    static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return ok;
}
#endif

// --- graph ------------------------------------------------------------------------------------

struct LayerW {
    ggml_tensor* w[W_COUNT];
};

// Looks the weights up in the fixed order and checks their extents, so that a malformed file
// fails here rather than inside a ggml assertion. Reports the first problem only.
bool fetch_weights(CPState& cp, LayerW (&lw)[kLayers], ggml_tensor*& out_norm, bool cpu_exec) {
    char name[96];
    for (int l = 0; l < kLayers; ++l) {
        for (int s = 0; s < W_COUNT; ++s) {
            std::snprintf(name, sizeof(name), "blk.%d%s", l, kSuffixes[s]);
            auto it = cp.tensors.find(name);
            if (it == cp.tensors.end() || it->second == nullptr) {
                std::fprintf(stderr, "CP missing tensor %s\n", name);
                return false;
            }
            lw[l].w[s] = it->second;
        }
    }
    auto it = cp.tensors.find("output_norm.weight");
    if (it == cp.tensors.end() || it->second == nullptr) {
        std::fprintf(stderr, "CP missing tensor %s\n", "output_norm.weight");
        return false;
    }
    out_norm = it->second;

    const int64_t F = lw[0].w[W_GATE]->ne[1];
    const int64_t want[W_COUNT][2] = {
        {kWidth, 1}, {kWidth, 2048}, {kWidth, 1024}, {kWidth, 1024}, {kHeadDim, 1}, {kHeadDim, 1},
        {2048, kWidth}, {kWidth, 1}, {kWidth, F}, {kWidth, F}, {F, kWidth},
    };
    auto shape_ok = [](const ggml_tensor* t, int64_t ne0, int64_t ne1) {
        return t->ne[0] == ne0 && t->ne[1] == ne1 && t->ne[2] == 1 && t->ne[3] == 1;
    };
    for (int l = 0; l < kLayers; ++l) {
        for (int s = 0; s < W_COUNT; ++s) {
            if (!shape_ok(lw[l].w[s], want[s][0], want[s][1])) {
                std::fprintf(stderr, "CP tensor blk.%d%s: unexpected extents\n", l, kSuffixes[s]);
                return false;
            }
        }
    }
    if (!shape_ok(out_norm, kWidth, 1)) {
        std::fprintf(stderr, "CP tensor output_norm.weight: unexpected extents\n");
        return false;
    }
    // The CPU executor reads the weights in place: a device buffer that is not host memory (a
    // first backend other than the CPU with the scheduler off) cannot serve it.
    if (cpu_exec && cp.weights_buf && !ggml_backend_buffer_is_host(cp.weights_buf)) {
        std::fprintf(stderr, "CP weights not in host memory (%s): no CPU prediction\n",
                     ggml_backend_buffer_name(cp.weights_buf));
        return false;
    }
    return true;
}

// The matrix that holds a, b (and c) back to back, row after row, when the load laid them out so
// (see join_layout); null otherwise.
ggml_tensor* joined(ggml_tensor* a, ggml_tensor* b, ggml_tensor* c) {
    ggml_tensor* all = a->view_src;
    if (!all || a->view_offs != 0 || b->view_src != all || b->view_offs != ggml_nbytes(a)) return nullptr;
    int64_t rows = a->ne[1] + b->ne[1];
    if (c) {
        if (c->view_src != all || c->view_offs != ggml_nbytes(a) + ggml_nbytes(b)) return nullptr;
        rows += c->ne[1];
    }
    return all->ne[1] == rows && all->ne[0] == a->ne[0] && all->type == a->type ? all : nullptr;
}

ggml_tensor* rms_mul(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, 1e-6f), w);
}

ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos) {
    return ggml_rope_ext(ctx, x, pos, nullptr, kHeadDim, GGML_ROPE_TYPE_NEOX, 0, kRopeBase, 1.0f,
                         0.0f, 1.0f, 0.0f, 0.0f);
}

// The network over X [1024, n] at positions P with mask M. With a cache (copies != null), the new
// keys and values are written at positions pos0.. and attention reads positions 0..pos0+n-1 of the
// cache; the copy operations are collected for the caller to put first in the graph.
ggml_tensor* build_forward(ggml_context* ctx, CPState& cp, ggml_tensor* X, ggml_tensor* P, ggml_tensor* M,
                           int pos0, std::vector<ggml_tensor*>* copies, bool cpu_exec) {
    LayerW lw[kLayers];
    ggml_tensor* out_norm = nullptr;
    if (!fetch_weights(cp, lw, out_norm, cpu_exec)) return nullptr;

    // res + W x (norm ? RMSNorm(in) * norm : in); the normed rows are made once per group of
    // products (*normed).
    auto linear = [&](ggml_tensor* W, ggml_tensor* in, ggml_tensor* norm, ggml_tensor** normed, ggml_tensor* res) {
        ggml_tensor* src = in;
        if (norm) {
            if (!*normed) *normed = rms_mul(ctx, in, norm);
            src = *normed;
        }
        ggml_tensor* y = ggml_mul_mat(ctx, W, src);
        return res ? ggml_add(ctx, res, y) : y;
    };

    const int64_t n = X->ne[1];
    const int64_t n_kv = copies ? pos0 + n : n;
    ggml_tensor* x = X;
    for (int l = 0; l < kLayers; ++l) {
        ggml_tensor* const* w = lw[l].w;
        ggml_tensor* h = nullptr;
        ggml_tensor *q, *k, *v;
        if (ggml_tensor* qkv = joined(w[W_Q], w[W_K], w[W_V])) {
            // One product for the three: each output row is still its own dot product.
            ggml_tensor* r = linear(qkv, x, w[W_ATTN_NORM], &h, nullptr);  // [4096, n]
            const size_t hb = kHeadDim * sizeof(float);
            q = ggml_view_3d(ctx, r, kHeadDim, kHeads, n, hb, r->nb[1], 0);
            k = ggml_view_3d(ctx, r, kHeadDim, kKvHeads, n, hb, r->nb[1], 2048 * sizeof(float));
            v = ggml_view_3d(ctx, r, kHeadDim, kKvHeads, n, hb, r->nb[1], 3072 * sizeof(float));
        } else {
            q = ggml_reshape_3d(ctx, linear(w[W_Q], x, w[W_ATTN_NORM], &h, nullptr), kHeadDim, kHeads, n);
            k = ggml_reshape_3d(ctx, linear(w[W_K], x, w[W_ATTN_NORM], &h, nullptr), kHeadDim, kKvHeads, n);
            v = ggml_reshape_3d(ctx, linear(w[W_V], x, w[W_ATTN_NORM], &h, nullptr), kHeadDim, kKvHeads, n);
        }
        q = rope(ctx, rms_mul(ctx, q, w[W_Q_NORM]), P);
        k = rope(ctx, rms_mul(ctx, k, w[W_K_NORM]), P);

        ggml_tensor* K = k;
        ggml_tensor* V = v;
        if (copies) {
            const size_t nb1 = kHeadDim * sizeof(float);
            ggml_tensor* kdst = ggml_view_3d(ctx, cp.k_cache[l], kHeadDim, kKvHeads, n, nb1, kPosBytes, pos0 * kPosBytes);
            ggml_tensor* vdst = ggml_view_3d(ctx, cp.v_cache[l], kHeadDim, kKvHeads, n, nb1, kPosBytes, pos0 * kPosBytes);
            copies->push_back(ggml_cpy(ctx, k, kdst));
            copies->push_back(ggml_cpy(ctx, v, vdst));
            K = ggml_view_3d(ctx, cp.k_cache[l], kHeadDim, kKvHeads, n_kv, nb1, kPosBytes, 0);
            V = ggml_view_3d(ctx, cp.v_cache[l], kHeadDim, kKvHeads, n_kv, nb1, kPosBytes, 0);
        }
        // [128, n_kv, 8] x [128, n, 16] -> [n_kv, n, 16]; query head i meets key head i / 2.
        ggml_tensor* kq = ggml_mul_mat(ctx, ggml_permute(ctx, K, 0, 2, 1, 3), ggml_permute(ctx, q, 0, 2, 1, 3));
        kq = ggml_soft_max_ext(ctx, kq, M, kAttnScale, 0.0f);
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, V, 1, 2, 0, 3));  // [n_kv, 128, 8]
        ggml_tensor* o = ggml_mul_mat(ctx, vt, kq);                           // [128, n, 16]
        o = ggml_permute(ctx, o, 0, 2, 1, 3);
        // One row is already laid out head after head: a view then, no copy (one graph node and
        // its barrier less on each of the fourteen single-row steps).
        o = ggml_is_contiguous(o) ? ggml_reshape_2d(ctx, o, kHeadDim * kHeads, n) : ggml_cont_2d(ctx, o, kHeadDim * kHeads, n);
        x = linear(w[W_O], o, nullptr, nullptr, x);

        ggml_tensor* g = nullptr;
        ggml_tensor* gate_up = joined(w[W_GATE], w[W_UP], nullptr);
        ggml_tensor* ff = gate_up ? ggml_swiglu(ctx, linear(gate_up, x, w[W_FFN_NORM], &g, nullptr))  // gate half first
                                  : ggml_swiglu_split(ctx, linear(w[W_GATE], x, w[W_FFN_NORM], &g, nullptr),
                                                      linear(w[W_UP], x, w[W_FFN_NORM], &g, nullptr));
        x = linear(w[W_DOWN], ff, nullptr, nullptr, x);
    }
    return rms_mul(ctx, x, out_norm);
}

// 0 where key <= first_pos + row, -inf elsewhere; n_kv keys per row.
void fill_mask(float* m, int n_kv, int n_rows, int first_pos) {
    for (int r = 0; r < n_rows; ++r)
        for (int c = 0; c < n_kv; ++c) m[(size_t)r * n_kv + c] = c <= first_pos + r ? 0.0f : -INFINITY;
}

// Working memory of the per-step and per-codebook contexts, kept by the calling thread and handed
// to ggml_init: a fresh allocation per step would page-fault its graph and tensors in again on
// every one of the 15 steps of a frame. Each context still holds exactly the size asked for.
class Scratch {
public:
    ~Scratch() { std::free(p_); }
    void* get(size_t bytes) {
        if (bytes > n_) {
            std::free(p_);
            p_ = nullptr;
            n_ = 0;
            if (posix_memalign(&p_, 64, bytes) != 0) p_ = nullptr;
            else n_ = bytes;
        }
        return p_;
    }

private:
    void* p_ = nullptr;
    size_t n_ = 0;
};

thread_local Scratch t_scratch;

// A context of `bytes` bytes on the thread's scratch memory (description-only when no_alloc).
ggml_context* scratch_context(size_t bytes, bool no_alloc) {
    ggml_init_params p = {};
    p.mem_size = bytes;
    p.mem_buffer = t_scratch.get(bytes);
    p.no_alloc = no_alloc;
    return p.mem_buffer ? ggml_init(p) : nullptr;
}

int draw_code(CPState& cp, const float* y, int j, std::vector<float>& logits, const int* prev, bool four_acc) {
    cp_head_logits(y, cp.heads.data() + (size_t)j * kCodes * kWidth, kCodes, logits.data(), four_acc);
    return sampler_sample_local(cp.sampler, logits.data(), kCodes, prev, j);
}

void zero_codes(int* out15) {
    for (int j = 0; j < kCodebooks; ++j) out15[j] = 0;
}

bool tables_ready(const CPState& cp) {
    return cp.heads.size() >= kTableCount && cp.codec_embs.size() >= kTableCount;
}

// --- key/value cache --------------------------------------------------------------------------

bool cp_cache_init(CPState& cp) {
    const bool sched = cp.sched != nullptr;
    ggml_init_params p = {};
    p.mem_size = 10 * ggml_tensor_overhead() + (sched ? 65536 : 720896);
    p.no_alloc = sched;
    cp.kv_ctx = ggml_init(p);
    if (!cp.kv_ctx) {
        std::fprintf(stderr, "cp_cache_init: ggml_init failed\n");
        return false;
    }
    for (int l = 0; l < kLayers; ++l) {
        cp.k_cache[l] = ggml_new_tensor_3d(cp.kv_ctx, GGML_TYPE_F32, kHeadDim, kKvHeads, kMaxPos);
        cp.v_cache[l] = ggml_new_tensor_3d(cp.kv_ctx, GGML_TYPE_F32, kHeadDim, kKvHeads, kMaxPos);
        if (sched) {
            ggml_format_name(cp.k_cache[l], "K_cache_%d", l);
            ggml_format_name(cp.v_cache[l], "V_cache_%d", l);
        }
    }
    if (sched) {
        cp.kv_buf = ggml_backend_alloc_ctx_tensors_from_buft(cp.kv_ctx, ggml_backend_get_default_buffer_type(cp.backends[0]));
        if (!cp.kv_buf) {
            std::fprintf(stderr, "cp_cache_init: backend alloc FAIL\n");
            // Leave no half-made cache behind: the next call tries again from scratch.
            ggml_free(cp.kv_ctx);
            cp.kv_ctx = nullptr;
            for (int l = 0; l < kLayers; ++l) cp.k_cache[l] = cp.v_cache[l] = nullptr;
            return false;
        }
    }
    return true;
}

enum class StepResult { ok, sched_fail, build_fail };

}  // namespace

// --- cached CPU path: the step as one node of our own (cp_step.h), made once per record ---------

namespace {

// The net over the record's weights and cache; null (after a message) when the weights cannot
// serve it.
CPStepNet* build_step_net(CPState& cp) {
    LayerW lw[kLayers];
    ggml_tensor* out_norm = nullptr;
    if (!fetch_weights(cp, lw, out_norm, true)) return nullptr;
    auto vec_ok = [](const ggml_tensor* t) { return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && t->data; };
    auto mat_ok = [](const ggml_tensor* t) {
        return (t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16) && t->nb[0] == ggml_type_size(t->type) && t->data;
    };
    auto rows = [](const ggml_tensor* t) {
        CPRows r;
        r.data = t->data;
        r.f16 = t->type == GGML_TYPE_F16;
        r.rows = t->ne[1];
        r.k = t->ne[0];
        r.stride = t->nb[1];
        return r;
    };
    CPStepLayer layers[kLayers];
    for (int l = 0; l < kLayers; ++l) {
        ggml_tensor* const* w = lw[l].w;
        for (int s = 0; s < W_COUNT; ++s) {
            const bool vec = s == W_ATTN_NORM || s == W_Q_NORM || s == W_K_NORM || s == W_FFN_NORM;
            if (vec ? !vec_ok(w[s]) : !mat_ok(w[s])) {
                std::fprintf(stderr, "CP tensor blk.%d%s: type %s not usable\n", l, kSuffixes[s], ggml_type_name(w[s]->type));
                return nullptr;
            }
        }
        CPStepLayer& L = layers[l];
        L.attn_norm = (const float*)w[W_ATTN_NORM]->data;
        L.q = rows(w[W_Q]);
        L.k = rows(w[W_K]);
        L.v = rows(w[W_V]);
        L.q_norm = (const float*)w[W_Q_NORM]->data;
        L.k_norm = (const float*)w[W_K_NORM]->data;
        L.o = rows(w[W_O]);
        L.ffn_norm = (const float*)w[W_FFN_NORM]->data;
        L.gate = rows(w[W_GATE]);
        L.up = rows(w[W_UP]);
        L.down = rows(w[W_DOWN]);
        L.k_cache = (float*)cp.k_cache[l]->data;
        L.v_cache = (float*)cp.v_cache[l]->data;
    }
    if (!vec_ok(out_norm)) {
        std::fprintf(stderr, "CP tensor output_norm.weight: type %s not usable\n", ggml_type_name(out_norm->type));
        return nullptr;
    }
    CPStepNet* net = cp_step_net_new(layers, (const float*)out_norm->data, lw[0].w[W_GATE]->ne[1]);
    if (!net) std::fprintf(stderr, "cp_predict_cached: step node FAIL\n");
    return net;
}

// Step j of the cached CPU path: rows x in, the codebook's 2048 logits out.
StepResult cp_cached_cpu_step(CPState& cp, int j, const float* x, bool four_acc, float*& logits) {
    const bool prof = yd_env_int("YDTTS_CP_PROFILE", 0) != 0;
    const int n_new = j == 0 ? 2 : 1, pos0 = j == 0 ? 0 : j + 1;
    double t0 = prof ? yd_now_s() : 0.0;
    if (!cp.step_net) cp.step_net = build_step_net(cp);
    if (!cp.step_net) return StepResult::build_fail;
    double t1 = prof ? yd_now_s() : 0.0;
    double t2 = t1;

    if (!cp_step_run(cp.step_net, x, n_new, pos0, cp.heads.data() + (size_t)j * kCodes * kWidth, four_acc,
                     cp.n_threads < 1 ? 1 : cp.n_threads, &logits)) {
        std::fprintf(stderr, "cp_predict_cached: compute FAIL\n");
        return StepResult::build_fail;
    }
    double t3 = prof ? yd_now_s() : 0.0;
    if (prof)
        std::fprintf(stderr, "cp_sub_cpu n_new=%d pos=%d  init=%.2fms  build=%.2fms  compute=%.2fms  memcpy+free=%.2fms\n",
                     n_new, pos0, (t1 - t0) * 1e3, (t2 - t1) * 1e3, (t3 - t2) * 1e3, 0.0);
    return StepResult::ok;
}


// n_new rows at positions pos0.. against the cache; out = final state of the last row.
StepResult cp_forward_cached_step(CPState& cp, const float* x, int n_new, int pos0, std::vector<float>& out) {
    const bool prof = yd_env_int("YDTTS_CP_PROFILE", 0) != 0;
    const bool sched = cp.sched != nullptr;
    double t0 = prof ? yd_now_s() : 0.0;

    ggml_context* ctx = scratch_context(sched ? (size_t)4 * 1024 * 1024 : (size_t)32 * 1024 * 1024, sched);
    if (!ctx) return StepResult::build_fail;
    double t1 = prof ? yd_now_s() : 0.0;

    const int n_kv = pos0 + n_new;
    int32_t pos[kMaxPos];
    for (int i = 0; i < n_new; ++i) pos[i] = pos0 + i;
    float mask[kMaxPos * kMaxPos];
    fill_mask(mask, n_kv, n_new, pos0);

    ggml_tensor* X = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kWidth, n_new);
    ggml_tensor* P = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_new);
    ggml_tensor* M = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv, n_new);
    if (sched) {
        ggml_set_name(X, "x");
        ggml_set_name(P, "pos");
        ggml_set_name(M, "mask");
        ggml_set_input(X);
        ggml_set_input(P);
        ggml_set_input(M);
    } else {
        std::memcpy(X->data, x, (size_t)n_new * kWidth * sizeof(float));
        std::memcpy(P->data, pos, n_new * sizeof(int32_t));
        std::memcpy(M->data, mask, (size_t)n_kv * n_new * sizeof(float));
    }

    std::vector<ggml_tensor*> copies;
    ggml_tensor* Y = build_forward(ctx, cp, X, P, M, pos0, &copies, !sched);
    if (!Y) {
        ggml_free(ctx);
        return StepResult::build_fail;
    }
    if (sched) {
        ggml_set_name(Y, "out_x");
        ggml_set_output(Y);
    }
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kGraphNodes, false);
    for (ggml_tensor* c : copies) ggml_build_forward_expand(gf, c);  // cache writes before each layer's attention
    ggml_build_forward_expand(gf, Y);
    double t2 = prof ? yd_now_s() : 0.0;

    if (out.size() != (size_t)kWidth) out.assign(kWidth, 0.0f);
    const size_t row_off = (size_t)(n_new - 1) * kWidth;

    if (sched) {
        ggml_backend_sched_reset(cp.sched);
        if (!ggml_backend_sched_alloc_graph(cp.sched, gf)) {
            std::fprintf(stderr, "cp_forward_cached_step: sched_alloc_graph FAIL\n");
            ggml_free(ctx);
            return StepResult::sched_fail;
        }
        double ta = prof ? yd_now_s() : 0.0;
        ggml_backend_tensor_set(X, x, 0, (size_t)n_new * kWidth * sizeof(float));
        ggml_backend_tensor_set(P, pos, 0, n_new * sizeof(int32_t));
        ggml_backend_tensor_set(M, mask, 0, (size_t)n_kv * n_new * sizeof(float));
        double tb = prof ? yd_now_s() : 0.0;
        if (ggml_backend_sched_graph_compute(cp.sched, gf) != GGML_STATUS_SUCCESS) {
            std::fprintf(stderr, "cp_forward_cached_step: sched_graph_compute FAIL\n");
            ggml_free(ctx);
            return StepResult::sched_fail;
        }
        double tc = prof ? yd_now_s() : 0.0;
        ggml_backend_tensor_get(Y, out.data(), row_off * sizeof(float), kWidth * sizeof(float));
        ggml_free(ctx);
        double td = prof ? yd_now_s() : 0.0;
        if (prof)
            std::fprintf(stderr, "cp_sub n_new=%d pos=%d  reset+alloc=%.2fms  set=%.2fms  compute=%.2fms  get=%.2fms\n",
                         n_new, pos0, (ta - t2) * 1e3, (tb - ta) * 1e3, (tc - tb) * 1e3, (td - tc) * 1e3);
        return StepResult::ok;
    }

    const ggml_status st = ggml_graph_compute_with_ctx(ctx, gf, cp.n_threads);
    double t3 = prof ? yd_now_s() : 0.0;
    if (st == GGML_STATUS_SUCCESS) std::memcpy(out.data(), (const float*)Y->data + row_off, kWidth * sizeof(float));
    ggml_free(ctx);
    double t4 = prof ? yd_now_s() : 0.0;
    if (prof)
        std::fprintf(stderr, "cp_sub_cpu n_new=%d pos=%d  init=%.2fms  build=%.2fms  compute=%.2fms  memcpy+free=%.2fms\n",
                     n_new, pos0, (t1 - t0) * 1e3, (t2 - t1) * 1e3, (t3 - t2) * 1e3, (t4 - t3) * 1e3);
    return StepResult::ok;
}

}  // namespace

// --- logits (public for the exactness tests) --------------------------------------------------

void cp_head_logits(const float* y, const float* head, int n_rows, float* logits, bool four_acc) {
    if (four_acc) {
#if defined(__ARM_NEON) && defined(__aarch64__)
        logits_four_acc_neon(y, head, n_rows, logits);
#else
#if defined(CP_HAVE_X86_DISPATCH)
        if (cpu_has_avx2_fma()) {
            logits_four_acc_avx2(y, head, n_rows, logits);
            return;
        }
#endif
        logits_four_acc_scalar(y, head, 0, n_rows, logits);
#endif
        return;
    }
#if defined(CP_HAVE_X86_DISPATCH)
    if (cpu_has_avx2_fma()) {
        logits_sequential_avx2(y, head, n_rows, logits);
        return;
    }
#endif
    logits_sequential_scalar(y, head, 0, n_rows, logits);
}

// --- load / free ------------------------------------------------------------------------------

bool cp_load(CPState& cp, const char* gguf_path, const char* heads_path, const char* embs_path) {
    ggml_context* meta = nullptr;
    gguf_init_params gp = {true, &meta};
    gguf_context* g = gguf_init_from_file(gguf_path, gp);
    if (!g) {
        std::fprintf(stderr, "cp_load: gguf open fail %s\n", gguf_path);
        return false;
    }
    auto release = [&](FILE* f) {
        if (f) std::fclose(f);
        gguf_free(g);
        ggml_free(meta);
    };

    const int64_t n_tensors = gguf_get_n_tensors(g);
    if (const char* bad = gguf_tensor_outside_file(gguf_path, g, meta)) {
        std::fprintf(stderr, "cp_load: tensor %s beyond the end of %s\n", bad, gguf_path);
        release(nullptr);
        return false;
    }
    for (int64_t i = 0; i < n_tensors; ++i) {
        const char* name = gguf_get_tensor_name(g, i);
        const ggml_tensor* src = ggml_get_tensor(meta, name);
        if (src->type != GGML_TYPE_F32 && src->type != GGML_TYPE_F16) {
            std::fprintf(stderr, "cp_load unsupported cast %s -> %s for %s\n", ggml_type_name(src->type),
                         ggml_type_name(GGML_TYPE_F32), name);
            release(nullptr);
            return false;
        }
    }
    // Weights kept in their stored type are used where they lie in the mapped file; only those
    // widened to F32 take memory of their own. Without a mapping (no address space for it) every
    // weight is read as before.
    const size_t data_offset = gguf_get_data_offset(g);
    const YdMapStatus ms = yd_map_file(gguf_path, 0, true, &cp.weights_map, true);
    if (ms == YdMapStatus::open_failed || ms == YdMapStatus::too_short) {
        // The reader saw the file a moment ago; whatever happened, the load fails and keeps nothing.
        std::fprintf(stderr, "cp_load: gguf open fail %s\n", gguf_path);
        release(nullptr);
        return false;
    }
    const bool mapped = ms == YdMapStatus::ok && cp.weights_map.addr;
    InFile at;
    for (int64_t i = 0; mapped && i < n_tensors; ++i) {
        const char* name = gguf_get_tensor_name(g, i);
        const ggml_tensor* src = ggml_get_tensor(meta, name);
        const unsigned char* p = cp.weights_map.addr + data_offset + gguf_get_tensor_offset(g, i);
        if (target_type(src, name) == src->type && (uintptr_t)p % GGML_MEM_ALIGN == 0 && ggml_nbytes(src) > 0)
            at[name] = p;
    }
    // Sized from tensors known to be in the file; a type that cannot be converted failed above.
    const std::vector<JoinPlan> joins = plan_joins(meta, at);
    size_t bytes = yd_size_add(yd_size_mul((size_t)n_tensors, ggml_tensor_overhead() + GGML_MEM_ALIGN), 1048576);
    bytes = yd_size_add(bytes, join_overhead(joins));
    for (int64_t i = 0; i < n_tensors; ++i) {
        const char* name = gguf_get_tensor_name(g, i);
        if (!in_file(at, name)) bytes = yd_size_add(bytes, yd_size_mul((size_t)ggml_nelements(ggml_get_tensor(meta, name)), 4));
    }
    // Weights larger than the memory left fail the load here, not inside ggml_init.
    cp.weights_ctx = yd_ggml_ctx_new(bytes, false, &cp.weights_mem);
    if (!cp.weights_ctx) {
        std::fprintf(stderr, "cp_load: cannot allocate %zu bytes for the weights of %s\n", bytes, gguf_path);
        release(nullptr);
        yd_unmap(&cp.weights_map);
        return false;
    }
    advise_huge(ggml_get_mem_buffer(cp.weights_ctx), ggml_get_mem_size(cp.weights_ctx));

    FILE* f = mapped ? nullptr : std::fopen(gguf_path, "rb");
    if (!mapped && !f) {
        // The reader saw the file a moment ago; whatever happened, the load fails and keeps nothing.
        std::fprintf(stderr, "cp_load: gguf open fail %s\n", gguf_path);
        release(nullptr);
        yd_ggml_ctx_free(cp.weights_ctx, cp.weights_mem);
        return false;
    }
    const std::unordered_map<std::string, ggml_tensor*> laid_out = join_layout(cp.weights_ctx, joins, at);
    std::vector<uint8_t> buf;
    size_t n_f16 = 0;
    for (int64_t i = 0; i < n_tensors; ++i) {
        const char* name = gguf_get_tensor_name(g, i);
        ggml_tensor* src = ggml_get_tensor(meta, name);
        const ggml_type to = target_type(src, name);
        const auto planned = laid_out.find(name);
        const unsigned char* here = in_file(at, name);
        ggml_tensor* t = planned != laid_out.end() ? planned->second : nullptr;
        if (!t) {
            // every extent kept: ggml_n_dims stops at the last one above 1 and would drop a zero
            ggml_set_no_alloc(cp.weights_ctx, here != nullptr);
            t = ggml_new_tensor(cp.weights_ctx, to, GGML_MAX_DIMS, src->ne);
            ggml_set_no_alloc(cp.weights_ctx, false);
            if (here) t->data = const_cast<unsigned char*>(here);
        }
        const size_t nbytes = ggml_nbytes(src);
        if (t->data != here || !here) {
            // a copy of its own: read from the mapping (then let the source pages go) or the file
            const unsigned char* from = nullptr;
            if (mapped) {
                from = cp.weights_map.addr + data_offset + gguf_get_tensor_offset(g, i);
            } else {
                if (!read_tensor_bytes(f, data_offset, gguf_get_tensor_offset(g, i), buf, nbytes)) {
                    std::fprintf(stderr, "cp_load read fail %s\n", name);
                    release(f);
                    return false;
                }
                from = buf.data();
            }
            if (src->type == to) {
                if (nbytes) std::memcpy(t->data, from, nbytes);  // empty: nothing to copy
            } else {
                ggml_fp16_to_fp32_row((const ggml_fp16_t*)from, (float*)t->data, ggml_nelements(src));
            }
            if (mapped) yd_map_drop(from, nbytes);
        }
        cp.tensors[name] = t;
        if (to == GGML_TYPE_F16) ++n_f16;
    }
    release(f);

    cp.heads = read_floats(heads_path, kTableCount, true);
    if (cp.heads.empty()) return false;
    cp.codec_embs = read_floats(embs_path, kTableCount, false);
    if (cp.codec_embs.empty()) return false;
    std::fprintf(stderr, "cp_load: %lld tensors (f16 kept=%zu, f32=%zu) + heads(%.0f MB) + codec_embs(%.0f MB) OK\n",
                 (long long)n_tensors, n_f16, (size_t)n_tensors - n_f16, 120.0, 120.0);
    return true;
}

bool cp_load_with_backends(CPState& cp, const char* gguf_path, const char* heads_path, const char* embs_path,
                           const std::vector<ggml_backend_t>& backends, bool owns) {
    if (backends.empty()) {
        std::fprintf(stderr, "cp_load_with_backends: empty backends\n");
        return false;
    }
    cp.backends = backends;
    cp.owns_backends = owns;
    if (!cp.backends[0]) {
        std::fprintf(stderr, "cp_load_with_backends: empty backends\n");
        return false;
    }
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(cp.backends[0]);
    // Without the scheduler only the CPU executor predicts, and it reads the weights in place:
    // memory of a device it cannot read would leave it nothing to predict with.
    const bool want_sched = yd_env_int("YDTTS_CP_SCHED", 0) != 0;
    if (!want_sched && !ggml_backend_buft_is_host(buft)) {
        std::fprintf(stderr, "cp_load_with_backends: sched OFF, poids en mémoire hôte (pas sur %s)\n",
                     ggml_backend_name(cp.backends[0]));
        buft = ggml_backend_cpu_buffer_type();
    }

    ggml_context* meta = nullptr;
    gguf_init_params gp = {true, &meta};
    gguf_context* g = gguf_init_from_file(gguf_path, gp);
    if (!g) {
        std::fprintf(stderr, "cp_load_with_backends: gguf open fail %s\n", gguf_path);
        return false;
    }
    auto release = [&](FILE* f) {
        if (f) std::fclose(f);
        gguf_free(g);
        ggml_free(meta);
    };

    const int64_t n_tensors = gguf_get_n_tensors(g);
    if (const char* bad = gguf_tensor_outside_file(gguf_path, g, meta)) {
        std::fprintf(stderr, "cp_load_with_backends: tensor %s beyond the end of %s\n", bad, gguf_path);
        release(nullptr);
        return false;
    }
    const size_t meta_bytes = yd_size_add(yd_size_mul((size_t)n_tensors, ggml_tensor_overhead()), 1048576);
    cp.weights_ctx = yd_ggml_ctx_new(meta_bytes, true, &cp.weights_mem);
    if (!cp.weights_ctx) {
        std::fprintf(stderr, "cp_load_with_backends: cannot allocate %zu bytes for the tensors of %s\n", meta_bytes,
                     gguf_path);
        release(nullptr);
        return false;
    }
    size_t n_f16 = 0;
    for (int64_t i = 0; i < n_tensors; ++i) {
        const char* name = gguf_get_tensor_name(g, i);
        ggml_tensor* src = ggml_get_tensor(meta, name);
        const ggml_type to = (src->type == GGML_TYPE_F16 && cp_keep_f16(name)) ? GGML_TYPE_F16 : GGML_TYPE_F32;
        ggml_tensor* t = ggml_new_tensor(cp.weights_ctx, to, GGML_MAX_DIMS, src->ne);  // every extent, zeros too
        ggml_set_name(t, name);
        cp.tensors[name] = t;
        if (to == GGML_TYPE_F16) ++n_f16;
    }
    cp.weights_buf = ggml_backend_alloc_ctx_tensors_from_buft(cp.weights_ctx, buft);
    if (!cp.weights_buf) {
        std::fprintf(stderr, "cp_load_with_backends: weights buf alloc FAIL\n");
        release(nullptr);
        return false;
    }
    ggml_backend_buffer_set_usage(cp.weights_buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    FILE* f = std::fopen(gguf_path, "rb");
    if (!f) {
        std::fprintf(stderr, "cp_load_with_backends: gguf open fail %s\n", gguf_path);
        release(nullptr);
        // Nothing half-loaded stays: the weights go now, the backends with cp_free.
        cp.tensors.clear();
        ggml_backend_buffer_free(cp.weights_buf);
        cp.weights_buf = nullptr;
        yd_ggml_ctx_free(cp.weights_ctx, cp.weights_mem);
        return false;
    }
    const size_t data_offset = gguf_get_data_offset(g);
    std::vector<uint8_t> buf;
    std::vector<float> conv;
    for (int64_t i = 0; i < n_tensors; ++i) {
        const char* name = gguf_get_tensor_name(g, i);
        ggml_tensor* src = ggml_get_tensor(meta, name);
        ggml_tensor* t = cp.tensors[name];
        if (!read_tensor_bytes(f, data_offset, gguf_get_tensor_offset(g, i), buf, ggml_nbytes(src))) {
            std::fprintf(stderr, "cp_load_with_backends: read fail %s\n", name);
            release(f);
            return false;
        }
        if (src->type == t->type) {
            ggml_backend_tensor_set(t, buf.data(), 0, ggml_nbytes(src));
        } else if (src->type == GGML_TYPE_F16 && t->type == GGML_TYPE_F32) {
            conv.resize(ggml_nelements(src));
            ggml_fp16_to_fp32_row((const ggml_fp16_t*)buf.data(), conv.data(), ggml_nelements(src));
            ggml_backend_tensor_set(t, conv.data(), 0, conv.size() * sizeof(float));
        } else {
            std::fprintf(stderr, "cp_load_with_backends: bad cast %s -> %s for %s\n", ggml_type_name(src->type),
                         ggml_type_name(t->type), name);
            release(f);
            return false;
        }
    }
    release(f);

    cp.heads = read_floats(heads_path, kTableCount, true);
    if (cp.heads.empty()) return false;
    cp.codec_embs = read_floats(embs_path, kTableCount, false);
    if (cp.codec_embs.empty()) return false;

    if (!want_sched) {
        std::fprintf(stderr, "cp_load_with_backends: %lld tensors (f16=%zu f32=%zu) sur %s, sched OFF\n",
                     (long long)n_tensors, n_f16, (size_t)n_tensors - n_f16, ggml_backend_name(cp.backends[0]));
        return true;
    }
    std::vector<ggml_backend_buffer_type_t> bufts;
    bool usable = cp.backends.size() <= kSchedMaxBackends;
    for (ggml_backend_t b : cp.backends) {
        if (!b) {
            usable = false;
            break;
        }
        bufts.push_back(ggml_backend_get_default_buffer_type(b));
    }
    // ggml asserts that the last backend is the CPU; a list that breaks the rule fails the load.
    if (usable) {
        ggml_backend_dev_t dev = ggml_backend_get_device(cp.backends.back());
        usable = dev && ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU;
    }
    const bool op_offload = yd_env_on("YDTTS_CP_OFFLOAD", true);
    cp.sched = usable ? ggml_backend_sched_new(cp.backends.data(), bufts.data(), (int)bufts.size(), kGraphNodes,
                                               false, op_offload)
                      : nullptr;
    if (!cp.sched) {
        std::fprintf(stderr, "cp_load_with_backends: sched_new FAIL\n");
        return false;
    }
    std::fprintf(stderr, "cp_load_with_backends: %lld tensors (f16=%zu f32=%zu) sur %s, sched ON\n",
                 (long long)n_tensors, n_f16, (size_t)n_tensors - n_f16, ggml_backend_name(cp.backends[0]));
    return true;
}

void cp_free(CPState& cp) {
    cp_step_net_free(cp.step_net);
    if (cp.sched) {
        ggml_backend_sched_free(cp.sched);
        cp.sched = nullptr;
    }
    if (cp.kv_buf) {
        ggml_backend_buffer_free(cp.kv_buf);
        cp.kv_buf = nullptr;
    }
    if (cp.weights_buf) {
        ggml_backend_buffer_free(cp.weights_buf);
        cp.weights_buf = nullptr;
    }
    yd_ggml_ctx_free(cp.weights_ctx, cp.weights_mem);
    cp.tensors.clear();
    yd_unmap(&cp.weights_map);
    // The tables are 240 MB: give them back now rather than with the record.
    yd_f32_table_release(&cp.heads);
    yd_f32_table_release(&cp.codec_embs);
    if (cp.kv_ctx) {
        ggml_free(cp.kv_ctx);
        cp.kv_ctx = nullptr;
    }
    for (int l = 0; l < kLayers; ++l) cp.k_cache[l] = cp.v_cache[l] = nullptr;
    if (cp.owns_backends)
        for (ggml_backend_t b : cp.backends)
            if (b) ggml_backend_free(b);
    cp.backends.clear();
}

// --- prediction -------------------------------------------------------------------------------

namespace {

// The first largest logit: the running best starts at -1e30 and moves only on a strictly greater one.
int first_max_code(const CPState& cp, const float* y, int j, std::vector<float>& logits) {
    cp_head_logits(y, cp.heads.data() + (size_t)j * kCodes * kWidth, kCodes, logits.data(), false);
    float best = -1e30f;
    int code = 0;
    for (int v = 0; v < kCodes; ++v)
        if (logits[v] > best) {
            best = logits[v];
            code = v;
        }
    return code;
}

// Bytes one recomputing pass over L rows takes: at least the usual 128 MiB, more when the file's
// feed-forward width asks for it. 0 when the network cannot run (after the build's own message).
size_t recompute_bytes(CPState& cp, int L) {
    void* mem = nullptr;
    ggml_context* dry = yd_ggml_ctx_new(yd_size_add(yd_size_mul(kGraphNodes, ggml_tensor_overhead()),
                                                    ggml_graph_overhead_custom(kGraphNodes, false)),
                                        true, &mem);
    if (!dry) return 0;
    ggml_tensor* X = ggml_new_tensor_2d(dry, GGML_TYPE_F32, kWidth, L);
    ggml_tensor* P = ggml_new_tensor_1d(dry, GGML_TYPE_I32, L);
    ggml_tensor* M = ggml_new_tensor_2d(dry, GGML_TYPE_F32, L, L);
    ggml_tensor* Y = build_forward(dry, cp, X, P, M, 0, nullptr, true);
    size_t need = 0;
    if (Y) {
        ggml_cgraph* gf = ggml_new_graph_custom(dry, kGraphNodes, false);
        ggml_build_forward_expand(gf, Y);
        need = std::max(yd_ggml_ctx_need(dry, gf, cp.n_threads), (size_t)128 * 1024 * 1024);
    }
    yd_ggml_ctx_free(dry, mem);
    return need;
}

bool predict_recompute(CPState& cp, const float* hidden, const float* emb0, int* out15, bool greedy) {
    zero_codes(out15);
    if (!tables_ready(cp)) return false;
    std::vector<float> rows((size_t)(kCodebooks + 1) * kWidth);
    std::memcpy(rows.data(), hidden, kWidth * sizeof(float));
    std::memcpy(rows.data() + kWidth, emb0, kWidth * sizeof(float));
    std::vector<float> logits(kCodes);
    std::vector<float> mask((size_t)kMaxPos * kMaxPos);
    std::vector<float> y(kWidth);

    for (int j = 0; j < kCodebooks; ++j) {
        const int L = j + 2;
        const size_t bytes = recompute_bytes(cp, L);
        ggml_context* ctx = bytes ? scratch_context(bytes, false) : nullptr;
        if (!ctx) {
            if (bytes) std::fprintf(stderr, "cp_predict: cannot allocate %zu bytes\n", bytes);
            zero_codes(out15);
            return false;
        }
        ggml_tensor* X = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kWidth, L);
        ggml_tensor* P = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, L);
        ggml_tensor* M = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, L, L);
        std::memcpy(X->data, rows.data(), (size_t)L * kWidth * sizeof(float));
        for (int i = 0; i < L; ++i) ((int32_t*)P->data)[i] = i;
        fill_mask((float*)M->data, L, L, 0);

        ggml_tensor* Y = build_forward(ctx, cp, X, P, M, 0, nullptr, true);
        if (!Y) {
            // The network cannot run: the frame keeps its zero codes.
            ggml_free(ctx);
            zero_codes(out15);
            return false;
        }
        ggml_cgraph* gf = ggml_new_graph_custom(ctx, kGraphNodes, false);
        ggml_build_forward_expand(gf, Y);
        const bool computed = ggml_graph_compute_with_ctx(ctx, gf, cp.n_threads) == GGML_STATUS_SUCCESS;
        if (computed) std::memcpy(y.data(), (const float*)Y->data + (size_t)(L - 1) * kWidth, kWidth * sizeof(float));
        ggml_free(ctx);
        if (!computed) {
            zero_codes(out15);
            return false;
        }

        out15[j] = greedy ? first_max_code(cp, y.data(), j, logits) : draw_code(cp, y.data(), j, logits, out15, false);
        if (j < kCodebooks - 1)
            std::memcpy(rows.data() + (size_t)L * kWidth,
                        cp.codec_embs.data() + ((size_t)j * kCodes + out15[j]) * kWidth, kWidth * sizeof(float));
    }
    return true;
}

}  // namespace

bool cp_predict(CPState& cp, const float* hidden, const float* emb0, int* out15) {
    return predict_recompute(cp, hidden, emb0, out15, false);
}

bool cp_predict_greedy(CPState& cp, const float* hidden, const float* emb0, int* out15) {
    return predict_recompute(cp, hidden, emb0, out15, true);
}

bool cp_prepare_cached(CPState& cp) {
    if (!tables_ready(cp)) return false;
    if (!cp.kv_ctx && !cp_cache_init(cp)) return false;
    if (cp.sched) return true;
    if (!cp.step_net) cp.step_net = build_step_net(cp);
    if (!cp.step_net) return false;
    return true;
}

bool cp_predict_cached(CPState& cp, const float* hidden, const float* emb0, int* out15) {
    zero_codes(out15);
    if (!tables_ready(cp)) return false;
    const bool four_acc = yd_env_int("YDTTS_CP_NO_NEON", 0) == 0;
    if (!cp.kv_ctx && !cp_cache_init(cp)) {
        std::fprintf(stderr, "cp_predict_cached: cache init failed\n");
        return false;
    }
    float x[2 * kWidth];
    std::memcpy(x, hidden, kWidth * sizeof(float));
    std::memcpy(x + kWidth, emb0, kWidth * sizeof(float));

    if (!cp.sched) {
        for (int j = 0; j < kCodebooks; ++j) {
            const float* row = j == 0 ? x : cp.codec_embs.data() + ((size_t)(j - 1) * kCodes + out15[j - 1]) * kWidth;
            float* logits = nullptr;
            if (cp_cached_cpu_step(cp, j, row, four_acc, logits) != StepResult::ok) {
                zero_codes(out15);
                return false;
            }
            out15[j] = sampler_sample_local(cp.sampler, logits, kCodes, out15, j);
        }
        return true;
    }

    std::vector<float> y(kWidth, 0.0f);
    std::vector<float> logits(kCodes);

    // A scheduler failure still yields 15 codes, drawn from the last state computed, but the
    // frame is reported as failed: its codes do not come from this frame's network.
    bool ok = true;
    StepResult r = cp_forward_cached_step(cp, x, 2, 0, y);
    if (r == StepResult::build_fail) return false;
    ok = ok && r == StepResult::ok;
    out15[0] = draw_code(cp, y.data(), 0, logits, out15, four_acc);
    for (int j = 1; j < kCodebooks; ++j) {
        const float* row = cp.codec_embs.data() + ((size_t)(j - 1) * kCodes + out15[j - 1]) * kWidth;
        r = cp_forward_cached_step(cp, row, 1, j + 1, y);
        if (r == StepResult::build_fail) {
            zero_codes(out15);
            return false;
        }
        ok = ok && r == StepResult::ok;
        out15[j] = draw_code(cp, y.data(), j, logits, out15, four_acc);
    }
    return ok;
}

}  // namespace ydrela::tts
