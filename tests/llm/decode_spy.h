// Batches seen by llama_decode in a test program (see decode_spy.cpp).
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
