#pragma once
#include <cstddef>
#include <string>
#include <vector>

// Raw little-endian float32 tables without header.

// Size of a file in bytes, or -1 when it cannot be opened.
long long yd_file_size(const char* path);
// Reads exactly `count` floats from the start of the file into `out` (resized).
// False when the file cannot be opened or is shorter; `out` is then left unchanged.
bool yd_read_f32(const char* path, size_t count, std::vector<float>& out);
// Reads the whole file as floats (size / 4 rounded down).
bool yd_read_f32_all(const char* path, std::vector<float>& out);
// Writes n floats, whole or not at all (yd_write_file).
bool yd_write_f32(const char* path, const float* data, size_t n);
