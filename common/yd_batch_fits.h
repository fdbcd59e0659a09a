// llama.cpp ends the process on a batch it cannot take (no tokens, or more than the context's
// batch size) instead of returning an error: every decode of ours is sized against its context
// first.
#pragma once

#include <cstdint>

#include "llama.h"

// True when a batch of n rows may go to llama_decode on ctx.
inline bool yd_batch_fits(const llama_context* ctx, int64_t n) {
    return n >= 1 && n <= static_cast<int64_t>(llama_n_batch(ctx)) && n <= static_cast<int64_t>(llama_n_ctx(ctx));
}
