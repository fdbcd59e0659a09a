// The code predictor's cached step as one node of our own on ggml's CPU executor: the five layers
// and the codebook's logits over the step's one or two new rows. ggml's graph of the same step has
// about a hundred nodes and a barrier after each; here the executor's threads stay together for
// the whole step and meet only where one needs another's results: after the query-key-value
// products, after the attention output's product, after the gate-up products and after the down
// product (four times a layer). Attention, the norms and the positions are a few thousand
// operations: every thread does them itself rather than wait for a share.
//
// The products read each weight once, F16 widened to single precision in registers, against the
// activations in single precision, several rows at a time. Unlike ggml's F16 product, whose bits
// the earlier nodes kept, the activations are not rounded to half precision: the step is checked
// against the network in double precision instead.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ydrela::tts {

// The rows of one weight matrix where they lie: F16 or F32, k values a row.
struct CPRows {
    const void* data = nullptr;
    bool f16 = false;
    int64_t rows = 0;
    int64_t k = 0;
    size_t stride = 0;  // bytes from one row to the next
};

// out[c * ldo + r] = (res ? res[c * ldo + r] : 0) + w[r] . a[c * w.k ..] for r in r0..r1-1 and the
// n (1 or 2) activation rows c. Each dot product runs in as many lanes as the vector has, each lane
// over its values in order, the lanes then added by halves; the same bits for any r0, r1.
void cp_rows_product(const CPRows& w, int64_t r0, int64_t r1, const float* a, int n, float* out, int64_t ldo,
                     const float* res);

// One layer's weights (norm weights F32, 1024 or 128 values) and its key/value cache (16 positions
// of 8 heads of 128 floats).
struct CPStepLayer {
    const float* attn_norm = nullptr;
    CPRows q, k, v;
    const float* q_norm = nullptr;
    const float* k_norm = nullptr;
    CPRows o;
    const float* ffn_norm = nullptr;
    CPRows gate, up, down;
    float* k_cache = nullptr;
    float* v_cache = nullptr;
};

struct CPStepNet;

// The node and its one-node graph over these weights (borrowed; they must outlive the net); null
// when memory for them cannot be had.
CPStepNet* cp_step_net_new(const CPStepLayer (&layers)[5], const float* out_norm, int64_t ffn);
void cp_step_net_free(CPStepNet*& net);

// Runs n_new (1 or 2) rows x at positions pos0.. against the cache (writing their keys and values
// at those positions) with n_threads threads of ggml's executor; *logits then points at the 2048
// logits of the last row's final state against head (in the four-accumulator order when four_acc,
// else the sequential one), the caller's to change until the next run. False when ggml's computation fails.
bool cp_step_run(CPStepNet* net, const float* x, int n_new, int pos0, const float* head, bool four_acc,
                 int n_threads, float** logits);

}  // namespace ydrela::tts
