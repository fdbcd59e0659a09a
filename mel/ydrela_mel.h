#pragma once
// Log-mel spectrogram front-end shared by the speaker encoder (24 kHz) and Whisper (16 kHz).
#include <cstdint>
#include <vector>

namespace ydrela_mel {

struct MelConfig {
    int32_t sample_rate;      // informational
    int32_t n_fft;            // bins = n_fft / 2 + 1
    int32_t hop_length;
    int32_t win_length;
    int32_t n_mels;
    int32_t pad;              // reflect padding per side; < 0: (n_fft - hop_length) / 2
    int32_t n_frames;         // >= 1 fixed frame count, <= 0 derived from the input length
    float mel_floor;
    int32_t periodic_window;  // != 0 periodic Hann, 0 symmetric
    int32_t power_log10;      // != 0 power + log10, 0 magnitude + ln
    int32_t whisper_norm;     // == 1: Whisper normalisation
};

MelConfig config_qwen3_tts_speaker();
MelConfig config_whisper();

// Raw float32 [n_mels][n_fft/2+1]; `out` is replaced on success only.
bool load_mel_basis(const char* path, const MelConfig& cfg, std::vector<float>& out);

// Returns n_mels x F values, band-major (m * F + t); empty with n_frames_out = 0 on failure.
std::vector<float> compute(const std::vector<float>& wave, const std::vector<float>& basis,
                           const MelConfig& cfg, int& n_frames_out);

}  // namespace ydrela_mel
