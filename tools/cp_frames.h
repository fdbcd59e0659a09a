#pragma once
// Fixture files of the code-predictor parity tools: per-frame inputs (hidden state and
// codebook-0 embedding) and golden codes, little-endian, counts as int32.
#include <cstdint>
#include <cstdio>
#include <vector>

constexpr int CP_DIM = 1024;
constexpr int CP_FRAME_FLOATS = 2 * CP_DIM;  // hidden state, then codebook-0 embedding
constexpr int CP_GOLDEN_COLS = 16;          // codebooks 0..15; column 0 is never compared

// One int32 count; false on a short read or a negative value.
bool cp_read_count(FILE* f, int32_t& count);

// Exactly `count` values from the current position. The buffer grows block by block with what
// was actually read, so a count the file cannot back never turns into one huge allocation.
template <typename T>
bool cp_read_exact(FILE* f, uint64_t count, std::vector<T>& out) {
    constexpr uint64_t block = (1u << 20) / sizeof(T);
    out.clear();
    while (out.size() < count) {
        const uint64_t left = count - out.size();
        const size_t want = (size_t)(left < block ? left : block);
        const size_t old = out.size();
        out.resize(old + want);
        if (fread(out.data() + old, sizeof(T), want, f) != want) {
            out.clear();
            return false;
        }
    }
    return true;
}

// 100 x matched / compared in double; 0 of 0 gives nan.
double cp_percent(long matched, long compared);

// Number of codebooks 1..15 on which the prediction agrees with the golden row (0..15).
int cp_match_count(const int* out15, const int32_t* golden_row);
