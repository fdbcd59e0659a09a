#pragma once
// The recognition tools' own reader for 16-bit PCM WAV files (stt_bench and mel_vad_probe).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

struct WavPcm16 {
    struct FreeDeleter {
        void operator()(int16_t* p) const { std::free(p); }
    };
    std::unique_ptr<int16_t[], FreeDeleter> samples;  // n_samples values, zero-filled past the file's end
    size_t n_samples = 0;
    int channels = 0;
    int sample_rate = 0;
    int bits_per_sample = 0;
};

// Walks the RIFF chunks up to the first "data" chunk, which must be mono 16-bit.
// Every failure line goes to stderr; `format_line` is the caller's own line for a walk that
// fails, a printf format taking the channels and the bits per sample (two %d).
// The sample rate is returned, not checked. False on any failure, including an empty "data" chunk.
bool read_wav_pcm16(const char* path, const char* format_line, WavPcm16& out);
