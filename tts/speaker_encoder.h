#pragma once
// Speaker encoder: a reference recording becomes a 1024-value x-vector (ECAPA-style graph on ggml's CPU
// backend). An empty vector always means the encoding failed.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct ggml_context;
struct ggml_tensor;
struct SpeakerForwardState;  // buffers of the forward pass, kept from one encoding to the next

struct SpeakerEncoder {
    ggml_context* ctx = nullptr;                           // every weight as F32; owned
    void* ctx_mem = nullptr;                                // ctx's memory, freed with it
    std::unordered_map<std::string, ggml_tensor*> tensors;  // GGUF name -> tensor
    std::vector<float> mel_basis;                           // 128 x 513 speaker filterbank
    int32_t n_threads = 6;                                  // YDTTS_SPK_THREADS at load
    ggml_context* ctx16 = nullptr;                          // convolution kernels in F16 (let go once panels exist)
    void* ctx16_mem = nullptr;                              // ctx16's memory, freed with it
    std::unordered_map<std::string, ggml_tensor*> kernels16;  // weight name -> its F16 kernel
    ggml_context* ctx_panels = nullptr;                     // the kernels as our convolution reads them (F32)
    void* ctx_panels_mem = nullptr;                         // ctx_panels' memory, freed with it
    std::unordered_map<std::string, ggml_tensor*> panels;   // weight name -> its kernel's panels
    SpeakerForwardState* fwd = nullptr;                     // made by the first encoding
};

// Both paths are borrowed for the call. NULL on failure (reported on stderr).
SpeakerEncoder* speaker_encoder_load(const char* gguf_path, const char* mel_basis_path);
// NULL is ignored.
void speaker_encoder_free(SpeakerEncoder* enc);

// 24000 Hz mono samples -> x-vector; empty on failure (NULL encoder, waveform refused by the mel
// front-end, missing or misshapen weight, input too long for the forward arena).
std::vector<float> speaker_encoder_encode_waveform(SpeakerEncoder* enc, const std::vector<float>& wave);

// 16/24-bit mono/stereo RIFF/WAVE at any rate: first 15 s, mixed down, resampled to 24000 Hz.
std::vector<float> speaker_encoder_encode_wav(SpeakerEncoder* enc, const char* wav_path);
