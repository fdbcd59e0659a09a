/*
 * Loads float tables by probing the size, then reading an exact count; saving is left to
 * yd_write_file.
 */
#include "yd_f32_table.h"

#include "yd_file.h"

#include <cstdio>

long long yd_file_size(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return -1;
    std::fseek(f, 0, SEEK_END);
    long long n = std::ftell(f);
    std::fclose(f);
    return n;
}

bool yd_read_f32(const char* path, size_t count, std::vector<float>& out) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    std::vector<float> buf(count);
    // A zero count skips fread and succeeds, so an empty file gives an empty table.
    size_t got = count ? std::fread(buf.data(), sizeof(float), count, f) : 0;
    std::fclose(f);
    if (got != count) return false;
    out.swap(buf);
    return true;
}

bool yd_read_f32_all(const char* path, std::vector<float>& out) {
    long long sz = yd_file_size(path);
    if (sz < 0) return false;
    // A 10-byte file gives 2 floats; its last 2 bytes are ignored.
    return yd_read_f32(path, (size_t)(sz / 4), out);
}

bool yd_write_f32(const char* path, const float* data, size_t n) {
    return yd_write_file(path, data, n * sizeof(float));
}
