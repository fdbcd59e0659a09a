#include "read_wav_pcm16.h"

#include <cstdio>
#include <cstring>

namespace {

uint16_t le16(const unsigned char* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Skips n bytes and the pad byte of an odd-sized chunk, so the next identifier sits on an even offset.
bool skip_chunk_rest(FILE* f, uint64_t n, uint32_t chunk_size) {
    if (chunk_size & 1u) n += 1;
    return n == 0 || fseek(f, (long)n, SEEK_CUR) == 0;
}

}  // namespace

bool read_wav_pcm16(const char* path, const char* format_line, WavPcm16& out) {
    out = WavPcm16{};
    FILE* f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "open %s FAIL\n", path);
        return false;
    }
    unsigned char hdr[12];
    if (fread(hdr, 1, 12, f) != 12 || memcmp(hdr, "RIFF", 4) != 0 || memcmp(hdr + 8, "WAVE", 4) != 0) {
        fprintf(stderr, "not RIFF/WAVE\n");
        fclose(f);
        return false;
    }

    for (;;) {
        unsigned char id[4], sz[4];
        if (fread(id, 1, 4, f) != 4 || fread(sz, 1, 4, f) != 4) break;
        const uint32_t size = le32(sz);

        if (memcmp(id, "fmt ", 4) == 0) {
            // Only the first 16 bytes carry fields we use; the rest of the body is skipped
            // rather than held, so a huge declared size costs nothing. Fields past a shorter
            // body read as 0.
            unsigned char body[16] = {0};
            const size_t want = size < sizeof(body) ? size : sizeof(body);
            const size_t got = fread(body, 1, want, f);
            out.channels = le16(body + 2);
            out.sample_rate = (int)le32(body + 4);
            out.bits_per_sample = le16(body + 14);
            if (got != want || !skip_chunk_rest(f, (uint64_t)size - want, size)) break;
            continue;
        }
        if (memcmp(id, "data", 4) == 0) {
            if (ftell(f) < 0 || out.channels != 1 || out.bits_per_sample != 16) break;
            const size_t n = size / 2;
            if (n == 0) {
                fclose(f);
                return false;
            }
            // Sized from the declared chunk: a short file leaves zeros at the end.
            int16_t* buf = (int16_t*)calloc(n, sizeof(int16_t));
            if (!buf) {
                fprintf(stderr, "WAV data trop grande (%u octets)\n", (unsigned)size);
                fclose(f);
                return false;
            }
            out.samples.reset(buf);
            const size_t got = fread(buf, sizeof(int16_t), n, f);
            (void)got;
            out.n_samples = n;
            fclose(f);
            return true;
        }
        if (!skip_chunk_rest(f, size, size)) break;
    }

    fprintf(stderr, format_line, out.channels, out.bits_per_sample);
    fclose(f);
    return false;
}
