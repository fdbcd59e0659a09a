// llama.cpp alone, without any of the engine's code: prefills one batch of embedding rows on a
// chosen device, several times, and reports how many different last-row logit vectors came out and
// whether they match the CPU's. Used to tell a back-end's own nondeterminism from ours.
//   llama_vk_probe <talker.gguf> <backend library> <rows> <runs> <flash attention 0|1>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "llama.h"

namespace {

// Measures whether a device gives the same last-row logits run after run, and how far they lie
// from one CPU prefill. prefill opens its own model and context, builds pseudo-random rows from a
// fixed seed, so that CPU and device see identical input, and returns one Run per successful
// decode; an empty vector means the load, the context or the first decode failed. main takes the
// CPU reference first, loads the back-end library, picks a device, repeats the prefill there and
// folds the results into counts and a worst difference.
struct Run {
    std::vector<float> logits;
    double seconds = 0;
};

// One context on `dev` (null: the CPU only), `runs` prefills of the same rows.
std::vector<Run> prefill(const char* path, ggml_backend_dev_t dev, int rows, int runs, bool fa) {
    llama_model_params mp = llama_model_default_params();
    // The list ends at the first null, so a null dev makes it empty: no GPU is used and no layer
    // is offloaded.
    ggml_backend_dev_t devs[2] = {dev, nullptr};
    mp.devices = devs;
    mp.n_gpu_layers = dev ? 99 : 0;
    llama_model* model = llama_model_load_from_file(path, mp);
    if (!model) return {};
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 1024;
    cp.n_batch = 1024;
    cp.n_threads = 2;
    cp.embeddings = true;
    cp.pooling_type = LLAMA_POOLING_TYPE_NONE;
    cp.flash_attn_type = fa ? LLAMA_FLASH_ATTN_TYPE_ENABLED : LLAMA_FLASH_ATTN_TYPE_DISABLED;
    llama_context* ctx = llama_init_from_model(model, cp);
    std::vector<Run> out;
    if (!ctx) {
        llama_model_free(model);
        return out;
    }
    const int n_embd = llama_model_n_embd(model);
    const int n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
    const auto rope = llama_model_rope_type(model);
    const int npe = (rope == LLAMA_ROPE_TYPE_MROPE || rope == LLAMA_ROPE_TYPE_IMROPE) ? 4 : 1;
    std::vector<float> embd((size_t)rows * n_embd);
    unsigned s = 12345;
    for (float& v : embd) {
        s = s * 1664525u + 1013904223u;
        v = ((s >> 8) / 16777216.0f - 0.5f) * 0.2f;
    }
    // Multi-section rope takes positions section by section, not row by row: 3 rows at npe = 4
    // give 0 1 2, 0 1 2, 0 1 2, 0 0 0.
    std::vector<llama_pos> pos((size_t)rows * npe, 0);
    for (int p = 0; p < (npe == 4 ? 3 : 1); ++p)
        for (int i = 0; i < rows; ++i) pos[(size_t)p * rows + i] = i;
    std::vector<int32_t> n_seq(rows, 1);
    std::vector<llama_seq_id> seq0(rows, 0);
    std::vector<llama_seq_id*> seq(rows);
    for (int i = 0; i < rows; ++i) seq[i] = &seq0[i];
    std::vector<int8_t> want(rows, 0);
    want[rows - 1] = 1;
    for (int r = 0; r < runs; ++r) {
        // Each run restarts at position 0, so the cells left by the previous one must go, or the
        // runs would not start alike.
        llama_memory_clear(llama_get_memory(ctx), true);
        // Zeroed, so token stays null and embd is the input; the arrays belong to the vectors
        // above, hence no llama_batch_free.
        llama_batch b{};
        b.n_tokens = rows;
        b.embd = embd.data();
        b.pos = pos.data();
        b.n_seq_id = n_seq.data();
        b.seq_id = seq.data();
        b.logits = want.data();
        const double t0 = ggml_time_us() / 1e6;
        if (llama_decode(ctx, b) != 0) break;
        // llama_decode may return before the device is done; waiting here puts the whole
        // computation inside the measured time.
        llama_synchronize(ctx);
        Run run;
        run.seconds = ggml_time_us() / 1e6 - t0;
        const float* l = llama_get_logits_ith(ctx, -1);
        // Copied, because the context reuses its logit buffer at the next decode.
        run.logits.assign(l, l + n_vocab);
        out.push_back(std::move(run));
    }
    llama_free(ctx);
    llama_model_free(model);
    return out;
}

int argmax(const std::vector<float>& v) {
    int best = 0;
    for (int i = 1; i < (int)v.size(); ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <talker.gguf> <backend library> <rows> <runs> <fa 0|1>\n", argv[0]);
        return 2;
    }
    const int rows = std::atoi(argv[3]), runs = std::atoi(argv[4]);
    const bool fa = std::atoi(argv[5]) != 0;
    // prefill writes want[rows - 1], so it needs a row, and its context and batch hold 1024 at
    // most.
    if (rows < 1 || rows > 1024 || runs < 1) return 2;
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_backend_init();
    // the CPU first, before any other device is registered
    const std::vector<Run> cpu = prefill(argv[1], nullptr, rows, 1, fa);
    if (cpu.empty() || !ggml_backend_load(argv[2])) {
        std::fprintf(stderr, "probe: load FAIL\n");
        return 1;
    }
    ggml_backend_dev_t gpu = nullptr;
    for (size_t i = 0; i < ggml_backend_dev_count() && !gpu; ++i)
        if (ggml_backend_dev_type(ggml_backend_dev_get(i)) != GGML_BACKEND_DEVICE_TYPE_CPU) gpu = ggml_backend_dev_get(i);
    if (!gpu) {
        std::fprintf(stderr, "probe: no device\n");
        return 1;
    }
    const std::vector<Run> dev = prefill(argv[1], gpu, rows, runs, fa);
    // Whole vectors are compared by value: one differing float adds an entry, so a size of 1 means
    // the runs agreed.
    std::set<std::vector<float>> distinct;
    int argmax_differs = 0;
    double worst = 0, secs = 0;
    for (const Run& r : dev) {
        distinct.insert(r.logits);
        argmax_differs += argmax(r.logits) != argmax(cpu[0].logits);
        for (size_t i = 0; i < r.logits.size(); ++i) worst = std::max(worst, (double)std::fabs(r.logits[i] - cpu[0].logits[i]));
        secs += r.seconds;
    }
    std::printf("device=%s rows=%d fa=%d runs=%zu distinct_logit_vectors=%zu argmax_differs_from_cpu=%d "
                "max_abs_diff_vs_cpu=%.3g cpu_prefill=%.3fs device_prefill_mean=%.3fs\n",
                ggml_backend_dev_name(gpu), rows, fa ? 1 : 0, dev.size(), distinct.size(), argmax_differs, worst,
                cpu[0].seconds, dev.empty() ? 0.0 : secs / dev.size());
    llama_backend_free();
    return 0;
}
