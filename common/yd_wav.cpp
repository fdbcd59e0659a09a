/*
 * Lays out a mono 16-bit WAV in a byte buffer, header fields at fixed offsets and then the
 * converted samples, storing integers low byte first whatever the host's byte order.
 */
#include "yd_wav.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "yd_file.h"

int16_t yd_pcm16_from_float(float x) {
    if (x > 1.0f) x = 1.0f;
    if (x < -1.0f) x = -1.0f;
    float y = x * 32767.0f;
    // NaN passes both clamps, as its comparisons are false, and lround has no defined result for
    // it.
    if (std::isnan(y)) return 0;
    return (int16_t)std::lround(y);
}

namespace {

void put_u32(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

void put_u16(unsigned char* p, uint16_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

}  // namespace

bool write_wav_pcm16_mono(const char* path, const float* samples, size_t n, int sample_rate) {
    // The whole file is made in memory (2 bytes a sample) and written in one checked go.
    if (n > (UINT32_MAX - 36u) / 2u) return false;  // beyond what the RIFF sizes can say
    const uint32_t data = (uint32_t)(2u * n);
    std::vector<unsigned char> b(44 + (size_t)data);
    std::memcpy(&b[0], "RIFF", 4);
    // Counts the bytes after this field: 44 - 8 = 36 plus the data, so 3 samples give 42.
    put_u32(&b[4], 36u + data);
    std::memcpy(&b[8], "WAVEfmt ", 8);
    put_u32(&b[16], 16);
    put_u16(&b[20], 1);
    put_u16(&b[22], 1);
    put_u32(&b[24], (uint32_t)sample_rate);
    put_u32(&b[28], (uint32_t)sample_rate * 2u);
    put_u16(&b[32], 2);
    put_u16(&b[34], 16);
    std::memcpy(&b[36], "data", 4);
    put_u32(&b[40], data);
    // The cast keeps the two's complement bits: -1.0f becomes -32767, stored as 01 80.
    for (size_t i = 0; i < n; ++i) put_u16(&b[44 + 2 * i], (uint16_t)yd_pcm16_from_float(samples[i]));
    return yd_write_file(path, b.data(), b.size());
}
