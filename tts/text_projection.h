// Text projection: text embeddings (text_hidden_size wide) into the talker's width, through two
// layers (d_in -> d_in, SiLU, d_in -> d_out), bit for bit the row-by-row loop in single precision.
#pragma once

#include <cstdint>

// Row by row, with the sums in ascending index order. Biases may be null. tmp: d_in floats, left
// holding the last row's hidden layer.
void text_projection(const float* x, int32_t n, const float* W1, const float* b1, const float* W2,
                     const float* b2, float* tmp, float* out, int32_t d_in, int32_t d_out);
// The same projection, bit for bit, with each layer's outputs shared among n_threads threads
// (at most the cores this process may use).
void text_projection_parallel(const float* x, int32_t n, const float* W1, const float* b1, const float* W2,
                              const float* b2, float* out, int32_t d_in, int32_t d_out, int n_threads);
// Rows ids[0..n-1] of a [rows][d_in] embedding table, projected into out (n x d_out); every id
// must lie inside the table.
void project_text_rows(const float* table, const int32_t* ids, int32_t n, const float* W1, const float* b1,
                       const float* W2, const float* b2, int32_t d_in, int32_t d_out, int n_threads, float* out);
