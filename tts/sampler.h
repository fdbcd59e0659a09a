// One row of logits -> one token id: repetition penalty, temperature, top-k,
// top-p, then a multinomial draw from a xorshift32 generator. Shared by the
// talker's codebook-0 sampler (keeps its own history) and the code predictor
// (passes the codes already drawn for the frame).
#pragma once

#include <cstdint>
#include <deque>

namespace ydrela::tts {

struct Sampler {
    float temperature = 0.0f;         // divides the logits when > 0 and != 1
    int32_t top_k = 1;                // active when 1 <= top_k < n; ties at the cut stay
    float top_p = 1.0f;               // active when 0 < top_p < 1
    float repetition_penalty = 1.0f;  // active when != 1
    int32_t history_window = 16;      // most ids kept in history
    uint32_t rng_state = 1;           // xorshift32 state, never 0 after sampler_seed
    std::deque<int32_t> history;      // ids returned by sampler_sample, oldest first
};

// rng_state = seed (1 when seed is 0); history emptied; settings untouched.
void sampler_seed(Sampler& s, unsigned seed);

// Empties history only.
void sampler_reset_history(Sampler& s);

// Full chain with history as the previous ids; appends the id to history.
// Works in place on logits. n >= 1. Returns an id in 0..n-1.
int32_t sampler_sample(Sampler& s, float* logits, int n);

// Same chain with prev[0..n_prev-1] as the previous ids; history untouched.
int32_t sampler_sample_local(Sampler& s, float* logits, int n, const int* prev, int n_prev);

}  // namespace ydrela::tts
