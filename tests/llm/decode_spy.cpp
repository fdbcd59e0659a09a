// Records every batch the bridge hands to llama_decode. The test program defines llama_decode
// itself, so the bridge's calls land here first; the call then goes on to libllama's definition.
#include "decode_spy.h"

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
        std::fprintf(stderr, "decode_spy: llama_decode not found\n");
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
