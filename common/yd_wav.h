#pragma once
#include <cstddef>
#include <cstdint>

// 44-byte RIFF/WAVE header, PCM 16-bit mono, then the samples: clamped to [-1, 1],
// scaled by 32767, rounded half away from zero, NaN written as 0.
// False when the file cannot be written whole; then no file is left at path (see yd_file.h).
bool write_wav_pcm16_mono(const char* path, const float* samples, size_t n, int sample_rate);

// The sample conversion on its own.
int16_t yd_pcm16_from_float(float x);
