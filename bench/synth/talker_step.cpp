// talker_step <talker.gguf> <threads> [steps] [prompt_rows]
// The talker's step alone, as the frame loop runs it: the engine's context (1024 positions,
// embeddings out, no pooling), a prefill of <prompt_rows> random embedding rows (80), then
// <steps> single-row decodes (60). Prints the step's median and mean time and the weight bytes a
// step reads (the matrices of every product, counted from the graph), hence its read rate.
// Environment:
//   TALKER_NODES=1   also time every node on its own (llama.cpp's evaluation callback makes the
//                    scheduler compute one node per call) and print where the step's time goes,
//                    grouped by node name and operation, with each group's read rate. The per-node
//                    sum carries a thread start per node, so compare groups, not the total.
//   TALKER_TRACE=1   print every timed step's time
//   TALKER_FA=1      flash attention (the engine's YDTTS_TALKER_FA)
//   TALKER_POOL=<p>  attach a ggml thread pool of <threads> workers polling at level p (0..100);
//                    only meaningful with a ggml built without OpenMP (run with that build's
//                    libraries first on LD_LIBRARY_PATH)
//   TALKER_UBATCH=<n> the context's n_ubatch
//   TALKER_FLUSH_MB=<m> read <m> MB of another buffer before each timed step (untimed), as the
//                    code predictor's weights pass through the caches between two talker steps
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "llama.h"
#include "yd_clock.h"
#include "yd_env.h"

namespace {

struct Group {
    double s = 0.0;
    double bytes = 0.0;
    long n = 0;
};

struct NodeTimes {
    bool on = false;
    bool counting = false;  // only the timed steps count
    double last = 0.0;
    double weight_bytes = 0.0;  // matrices read by the products of the last step
    std::map<std::string, Group> groups;
};

// "ffn_up-12" -> "ffn_up", "cache_k_l12 (view)" -> "cache_k_l"
std::string base_name(const char* name) {
    std::string s(name);
    s = s.substr(0, s.find(' '));
    const size_t dash = s.rfind('-');
    if (dash != std::string::npos && dash + 1 < s.size() &&
        s.find_first_not_of("0123456789", dash + 1) == std::string::npos)
        s.resize(dash);
    while (!s.empty() && s.back() >= '0' && s.back() <= '9') s.pop_back();
    return s;
}

bool is_view(const ggml_tensor* t) {
    return t->op == GGML_OP_VIEW || t->op == GGML_OP_RESHAPE || t->op == GGML_OP_PERMUTE ||
           t->op == GGML_OP_TRANSPOSE || t->op == GGML_OP_NONE;
}

bool is_weight(const ggml_tensor* t) {
    return t && t->op == GGML_OP_NONE && t->buffer &&
           ggml_backend_buffer_get_usage(t->buffer) == GGML_BACKEND_BUFFER_USAGE_WEIGHTS;
}

bool on_node(ggml_tensor* t, bool ask, void* user) {
    auto& nt = *static_cast<NodeTimes*>(user);
    if (ask) return nt.on;  // one node per computation when timing nodes
    const double now = yd_now_s();
    if (nt.counting) {
        double bytes = 0.0;
        for (int i = 0; i < GGML_MAX_SRC; ++i)
            if (is_weight(t->src[i])) bytes += (double)ggml_nbytes(t->src[i]);
        Group& g = nt.groups[is_view(t) ? std::string("(views)") : base_name(t->name) + " " + ggml_op_desc(t)];
        g.s += now - nt.last;
        g.bytes += bytes;
        g.n += 1;
    }
    nt.last = yd_now_s();
    return true;
}

// Weight bytes of one step: every weight a node of the graph reads.
bool count_weights(ggml_tensor* t, bool ask, void* user) {
    if (!ask) return true;
    auto& nt = *static_cast<NodeTimes*>(user);
    for (int i = 0; i < GGML_MAX_SRC; ++i)
        if (is_weight(t->src[i]) && t->op != GGML_OP_GET_ROWS) nt.weight_bytes += (double)ggml_nbytes(t->src[i]);
    return false;
}

struct Dispatch {
    NodeTimes* nt;
    bool counting_weights = false;
};

bool dispatch(ggml_tensor* t, bool ask, void* user) {
    auto& d = *static_cast<Dispatch*>(user);
    if (d.counting_weights) return count_weights(t, ask, d.nt);
    return on_node(t, ask, d.nt);
}

bool decode_rows(llama_context* ctx, std::vector<float>& rows, int n, int n_embd, int pos0) {
    llama_batch b = llama_batch_init(n, n_embd, 1);
    std::memcpy(b.embd, rows.data(), sizeof(float) * (size_t)n * n_embd);
    for (int i = 0; i < n; ++i) {
        b.pos[i] = pos0 + i;
        b.n_seq_id[i] = 1;
        b.seq_id[i][0] = 0;
        b.logits[i] = i == n - 1;
    }
    b.n_tokens = n;
    const bool ok = llama_decode(ctx, b) == 0;
    llama_batch_free(b);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: talker_step <talker.gguf> <threads> [steps] [prompt_rows]\n");
        return 2;
    }
    const int threads = std::max(1, std::atoi(argv[2]));
    const int steps = argc > 3 ? std::max(1, std::atoi(argv[3])) : 60;
    const int prompt = argc > 4 ? std::max(1, std::atoi(argv[4])) : 80;
    const int pool_poll = yd_env_int("TALKER_POOL", -1);

    llama_backend_init();
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    ggml_backend_dev_t no_devices[] = {nullptr};
    mp.devices = no_devices;
    if (yd_env_int("TALKER_NO_MMAP", 0)) mp.use_mmap = false;
    llama_model* model = llama_model_load_from_file(argv[1], mp);
    if (!model) {
        std::fprintf(stderr, "talker_step: load FAIL %s\n", argv[1]);
        return 1;
    }
    NodeTimes nt;
    Dispatch d{&nt};
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 1024;
    cp.n_batch = 1024;
    if (yd_env_int("TALKER_UBATCH", 0) > 0) cp.n_ubatch = yd_env_int("TALKER_UBATCH", 0);
    cp.n_threads = threads;
    cp.pooling_type = LLAMA_POOLING_TYPE_NONE;
    cp.flash_attn_type = yd_env_int("TALKER_FA", 0) ? LLAMA_FLASH_ATTN_TYPE_ENABLED : LLAMA_FLASH_ATTN_TYPE_DISABLED;
    cp.embeddings = true;
    cp.cb_eval = dispatch;
    cp.cb_eval_user_data = &d;
    llama_context* ctx = llama_init_from_model(model, cp);
    if (!ctx) {
        std::fprintf(stderr, "talker_step: context FAIL\n");
        return 1;
    }
    ggml_threadpool* pool = nullptr;
    if (pool_poll >= 0) {
        ggml_threadpool_params tpp = ggml_threadpool_params_default(threads);
        tpp.poll = (uint32_t)pool_poll;
        pool = ggml_threadpool_new(&tpp);
        llama_attach_threadpool(ctx, pool, pool);
    }
    const int n_embd = llama_model_n_embd(model);
    std::mt19937 rng(7);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> rows((size_t)prompt * n_embd);
    for (float& v : rows) v = nd(rng);
    if (!decode_rows(ctx, rows, prompt, n_embd, 0)) {
        std::fprintf(stderr, "talker_step: prefill FAIL\n");
        return 1;
    }
    std::vector<float> row(n_embd);
    int pos = prompt;
    auto step = [&]() {
        const float* h = llama_get_embeddings_ith(ctx, -1);
        for (int i = 0; i < n_embd; ++i) row[i] = 0.5f * (h ? h[i] : 0.0f) + 0.5f * nd(rng);
        return decode_rows(ctx, row, 1, n_embd, pos++);
    };
    // Warm-up steps, then one that counts the weights the step reads.
    for (int i = 0; i < 3; ++i)
        if (!step()) return 1;
    d.counting_weights = true;
    if (!step()) return 1;
    d.counting_weights = false;

    const size_t flush_bytes = (size_t)std::max(0, yd_env_int("TALKER_FLUSH_MB", 0)) << 20;
    std::vector<int64_t> flush(flush_bytes / sizeof(int64_t), 1);
    volatile int64_t flush_sum = 0;
    std::vector<double> t;
    for (int i = 0; i < steps; ++i) {
        int64_t acc = 0;
        for (size_t k = 0; k < flush.size(); k += 8) acc += flush[k];  // one read per line
        flush_sum = flush_sum + acc;
        const double t0 = yd_now_s();
        if (!step()) {
            std::fprintf(stderr, "talker_step: step FAIL at %d\n", pos);
            return 1;
        }
        t.push_back(yd_now_s() - t0);
    }
    std::vector<double> sorted = t;
    std::sort(sorted.begin(), sorted.end());
    double mean = 0.0;
    for (double v : t) mean += v;
    mean /= t.size();
    const double med = sorted[sorted.size() / 2];
    std::printf("talker_step threads=%d steps=%d prompt=%d fa=%d pool=%d ms_median=%.2f ms_mean=%.2f ms_min=%.2f "
                "weights_gb=%.4f read_gbs=%.1f model_gb=%.4f\n",
                threads, steps, prompt, yd_env_int("TALKER_FA", 0), pool_poll, med * 1e3, mean * 1e3, sorted[0] * 1e3,
                nt.weight_bytes / 1e9, nt.weight_bytes / med / 1e9, (double)llama_model_size(model) / 1e9);

    if (yd_env_int("TALKER_TRACE", 0)) {
        std::printf("steps_ms");
        for (double v : t) std::printf(" %.1f", v * 1e3);
        std::printf("\n");
    }
    if (yd_env_int("TALKER_NODES", 0)) {
        nt.on = true;
        for (int i = 0; i < 2; ++i)
            if (!step()) return 1;
        nt.counting = true;
        const int node_steps = std::max(5, steps / 4);
        for (int i = 0; i < node_steps; ++i) {
            nt.last = yd_now_s();
            if (!step()) return 1;
        }
        double total = 0.0;
        for (auto& kv : nt.groups) total += kv.second.s;
        std::vector<std::pair<std::string, Group>> g(nt.groups.begin(), nt.groups.end());
        std::sort(g.begin(), g.end(), [](auto& a, auto& b) { return a.second.s > b.second.s; });
        std::printf("nodes: one node per computation, %d steps, sum %.2f ms/step\n", node_steps,
                    total / node_steps * 1e3);
        std::printf("%-28s %8s %8s %7s %10s %8s\n", "node op", "ms/step", "share", "nodes", "weight MB", "GB/s");
        for (auto& kv : g) {
            const Group& x = kv.second;
            const double ms = x.s / node_steps * 1e3;
            std::printf("%-28s %8.3f %7.1f%% %7ld %10.2f %8.1f\n", kv.first.c_str(), ms, 100.0 * x.s / total,
                        x.n / node_steps, x.bytes / node_steps / 1e6, x.bytes > 0 ? x.bytes / x.s / 1e9 : 0.0);
        }
    }
    llama_free(ctx);
    if (pool) ggml_threadpool_free(pool);
    llama_model_free(model);
    llama_backend_free();
    return 0;
}
