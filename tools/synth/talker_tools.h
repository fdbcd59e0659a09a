// What the three talker tools share: the fixture directory ("manifest.txt" and raw arrays), the
// talker set-up through llama.cpp, the position planes of embedding batches and the comparison
// metrics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct llama_model;
struct llama_context;

// "manifest.txt" keys; a key counts only at column 0, its value is atoi of what follows.
struct TalkerManifest {
    int T_prefill = 0;
    int N_steps = 0;
    int n_embd = 1024;
    int vocab = 3072;
    int N_codebooks = 16;
    int cp_vocab = 2048;
    int eos = 2150;
};

// The directory argument with a "/" appended when it lacks one.
std::string talker_fixture_dir(const char* arg);

// Parses <dir>manifest.txt; false when it cannot be opened. with_frame_keys also reads the keys
// only the frame-loop tool knows ("N_codes:", "N_codebooks:", "cp_vocab:", "codec_eos_token_id:").
bool talker_read_manifest(const std::string& path, bool with_frame_keys, TalkerManifest& m);

// Raw little-endian arrays of exactly `expected` elements; any other size ends the program
// (exit 1) after one line on standard error.
std::vector<float> read_f32(const std::string& path, size_t expected);
std::vector<int32_t> read_i32(const std::string& path, size_t expected);

// Device choice and model load. Unless force_cpu, the first device named "HTP0" takes the whole
// model (and htp_line is printed); otherwise cpu_line. Null after "model load FAILED".
// Sets GGML_HEXAGON_USE_HMX=0 and initialises the llama.cpp back-ends first.
llama_model* talker_load(const char* path, bool force_cpu, const char* htp_line, const char* cpu_line);

// Context with n_batch 1024, flash attention on, embeddings on; the other fields at their defaults.
llama_context* talker_context(llama_model* model, int n_ctx, int n_threads);

// Positions per embedding row: 4 for multi-axis rotary talkers (rope types 8 and 40), else 1.
int talker_npe(const llama_model* model);

// Decodes T embedding rows at positions p0..p0+T-1 (plane layout for npe 4), sequence 0,
// output for the last row only. Returns llama_decode's result, or -1 (with a line) for a block
// the context cannot take in one batch.
int talker_decode_rows(llama_context* ctx, const float* rows, int T, int p0, int npe);

// Index of the first largest value.
int talker_argmax(const float* x, int n);

// rmse and cosine of a against b over n values, sums in double precision.
void talker_rmse_cos(const float* a, const float* b, int n, double& rmse, double& cos);
