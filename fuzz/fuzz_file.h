// What every fuzz target shares: the fuzzer's bytes as a file for readers that take a path, and
// the fixture files some readers need beside the fuzzed one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Writes the bytes to a file of this process named after `name` and returns its path.
std::string fuzz_write_file(const uint8_t* data, size_t size, const char* name);

// A folder of this process for files a target builds around the fuzzed one.
std::string fuzz_work_dir();

// A file of the fixture cache ($YDRELA_FIXTURES, else ~/.cache/ydrela/fixtures).
std::string fuzz_fixture(const char* rel);

// Silences ggml's and llama.cpp's logs, which would otherwise dominate the run time.
void fuzz_quiet_ggml();

// One compute thread for the engines' graphs (unless the caller's environment says otherwise):
// inputs run one at a time, and spinning workers on a shared machine only slow each one down.
void fuzz_one_thread();
