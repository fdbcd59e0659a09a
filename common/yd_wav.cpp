#include "yd_wav.h"

#include <cmath>
#include <cstdio>

int16_t yd_pcm16_from_float(float x) {
    if (x > 1.0f) x = 1.0f;
    if (x < -1.0f) x = -1.0f;
    float y = x * 32767.0f;
    if (std::isnan(y)) return 0;
    return (int16_t)std::lround(y);
}

static void put_u32(FILE* f, uint32_t v) {
    unsigned char b[4] = {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16), (unsigned char)(v >> 24)};
    fwrite(b, 1, 4, f);
}

static void put_u16(FILE* f, uint16_t v) {
    unsigned char b[2] = {(unsigned char)v, (unsigned char)(v >> 8)};
    fwrite(b, 1, 2, f);
}

bool write_wav_pcm16_mono(const char* path, const float* samples, size_t n, int sample_rate) {
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    const uint32_t data = (uint32_t)(2u * (uint32_t)n);
    fwrite("RIFF", 1, 4, f);
    put_u32(f, 36u + data);
    fwrite("WAVE", 1, 4, f);
    fwrite("fmt ", 1, 4, f);
    put_u32(f, 16);
    put_u16(f, 1);
    put_u16(f, 1);
    put_u32(f, (uint32_t)sample_rate);
    put_u32(f, (uint32_t)sample_rate * 2u);
    put_u16(f, 2);
    put_u16(f, 16);
    fwrite("data", 1, 4, f);
    put_u32(f, data);
    for (size_t i = 0; i < n; ++i) put_u16(f, (uint16_t)yd_pcm16_from_float(samples[i]));
    std::fclose(f);
    return true;
}
