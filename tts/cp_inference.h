// Code predictor: the 5-layer transformer that fills codebooks 1 to 15 of a speech frame from
// the talker's last hidden state and the codebook-0 embedding.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "sampler.h"
#include "yd_mapped_file.h"

namespace ydrela::tts {

struct CPStepNet;  // the cached CPU path's step node (cp_step.h)

struct CPState {
    ggml_context* weights_ctx = nullptr;                   // weight tensors (with data for cp_load)
    void* weights_mem = nullptr;                           // weights_ctx's memory, freed with it
    std::unordered_map<std::string, ggml_tensor*> tensors; // weights by GGUF name
    YdMapping weights_map;          // cp_load: the GGUF, whose weights kept in their type are used in place
    YdF32Table heads;               // [15][2048][1024]: logit rows of codebooks 1..15, mapped
    YdF32Table codec_embs;          // [15][2048][1024]: input embeddings of codebooks 1..15, mapped
    int n_threads = 4;              // CPU graph executor threads
    std::vector<ggml_backend_t> backends;  // first one holds the weights and the scheduler's cache
    ggml_backend_sched_t sched = nullptr;  // only when YDTTS_CP_SCHED was on at load
    ggml_backend_buffer_t weights_buf = nullptr;
    ggml_backend_buffer_t kv_buf = nullptr;
    bool owns_backends = false;
    Sampler sampler;                // defaults: top_k 1, i.e. the highest logit
    ggml_context* kv_ctx = nullptr; // made by cp_prepare_cached or the first cp_predict_cached
    ggml_tensor* k_cache[5] = {};   // F32 [128, 8, 16] per layer
    ggml_tensor* v_cache[5] = {};
    CPStepNet* step_net = nullptr;  // made with the cache (CPU executor), freed by cp_free
};

// Loads the three files into host memory; predictions run on the CPU graph executor.
bool cp_load(CPState& cp, const char* gguf_path, const char* heads_path, const char* embs_path);

// Weights into one buffer of backends[0]; with YDTTS_CP_SCHED on, a scheduler over the list.
// With owns, cp_free frees the backends.
bool cp_load_with_backends(CPState& cp, const char* gguf_path, const char* heads_path,
                           const char* embs_path, const std::vector<ggml_backend_t>& backends,
                           bool owns);

// Releases every ggml object of the record; safe to call twice or on a record never loaded.
void cp_free(CPState& cp);

// Codes of codebooks 1..15 into out15[0..14], recomputing the whole sequence at every codebook.
// Always writes 15 codes in 0..2047; false when they are not this frame's
// prediction: zeros when the network cannot run.
bool cp_predict(CPState& cp, const float* hidden, const float* emb0, int* out15);

// cp_predict without the sampler: each code is the first largest logit (sequential order), so a tie
// goes to the lower code. The frame-loop parity tool's own arithmetic. Same return as cp_predict.
bool cp_predict_greedy(CPState& cp, const float* hidden, const float* emb0, int* out15);

// Same contract with a per-layer key/value cache, one new row per codebook; false also when a
// scheduler step failed.
bool cp_predict_cached(CPState& cp, const float* hidden, const float* emb0, int* out15);

// Makes now what the first cp_predict_cached would otherwise make on a request's time: the
// key/value cache and, on the CPU executor, the step node. Computes
// nothing and draws no code; false (after the builder's own message) when they cannot be made,
// in which case the first prediction tries again.
bool cp_prepare_cached(CPState& cp);

// The logits of one codebook: logits[v] = dot(y, head[v]) over 1024 values for v < n_rows, in the
// sequential order (four_acc false) or the order of four 4-lane FMA accumulators (true).
// Exposed for the exactness tests of the two orders.
void cp_head_logits(const float* y, const float* head, int n_rows, float* logits, bool four_acc);

}  // namespace ydrela::tts
