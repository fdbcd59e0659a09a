// Records every batch the bridge hands to llama_decode, and fails chosen model loads. The test
// program defines these llama.cpp functions itself, so the bridge's calls land here first; they
// then go on to libllama's definitions.
#include "llama_spy.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {
std::vector<SpyBatch> g_batches;
}

std::vector<SpyBatch> & spy_batches() { return g_batches; }

extern "C" int32_t llama_decode(llama_context * ctx, llama_batch batch) {
    using decode_fn = int32_t (*)(llama_context *, llama_batch);
    static decode_fn real = reinterpret_cast<decode_fn>(dlsym(RTLD_NEXT, "llama_decode"));
    if (!real) {
        std::fprintf(stderr, "llama_spy: llama_decode not found\n");
        std::abort();
    }
    SpyBatch b;
    b.ctx = ctx;
    b.n_tokens = batch.n_tokens;
    b.embd = batch.embd;
    if (batch.token) b.tokens.assign(batch.token, batch.token + batch.n_tokens);
    if (batch.pos) {
        // With embedding input a multi-axis rotary model reads four positions per row.
        const int planes = batch.embd && spy_pos_planes ? spy_pos_planes : 1;
        b.pos.assign(batch.pos, batch.pos + static_cast<size_t>(planes) * batch.n_tokens);
    }
    for (int32_t i = 0; i < batch.n_tokens; ++i) {
        if (batch.n_seq_id) b.n_seq_id.push_back(batch.n_seq_id[i]);
        if (batch.seq_id && batch.n_seq_id) {
            std::vector<llama_seq_id> ids(batch.seq_id[i], batch.seq_id[i] + batch.n_seq_id[i]);
            b.seq_ids.push_back(ids);
        }
        if (batch.logits) b.logits.push_back(batch.logits[i]);
    }
    b.result = real(ctx, batch);
    g_batches.push_back(b);
    return b.result;
}

int spy_pos_planes = 1;
SpyFailLoad spy_fail_load = SpyFailLoad::none;

extern "C" llama_model * llama_model_load_from_file(const char * path, llama_model_params params) {
    using load_fn = llama_model * (*)(const char *, llama_model_params);
    static load_fn real = reinterpret_cast<load_fn>(dlsym(RTLD_NEXT, "llama_model_load_from_file"));
    if (!real) {
        std::fprintf(stderr, "llama_spy: llama_model_load_from_file not found\n");
        std::abort();
    }
    if ((spy_fail_load == SpyFailLoad::device_copy && params.n_gpu_layers == 99) ||
        (spy_fail_load == SpyFailLoad::cpu_copy && params.n_gpu_layers == 0)) {
        return nullptr;
    }
    return real(path, params);
}
