// What the bridge asks of llama.cpp in a test program (see llama_spy.cpp): the batches given to
// llama_decode, and model loads that can be made to fail on purpose.
#pragma once

#include <vector>

#include "llama.h"

struct SpyBatch {
    llama_context * ctx = nullptr;
    int32_t n_tokens = 0;
    const float * embd = nullptr;
    std::vector<llama_token> tokens;             // empty for embedding input
    std::vector<llama_pos> pos;                  // empty when the batch left positions to llama.cpp
    std::vector<int32_t> n_seq_id;
    std::vector<std::vector<llama_seq_id>> seq_ids;
    std::vector<int8_t> logits;
    int32_t result = 0;
};

std::vector<SpyBatch> & spy_batches();

// Position planes to record for embedding batches (4 for multi-axis rotary models).
extern int spy_pos_planes;

// Model loads that fail on purpose: the device copy (99 layers) or the CPU copy (0 layers).
enum class SpyFailLoad { none, device_copy, cpu_copy };
extern SpyFailLoad spy_fail_load;
