/*
 * Gives fuzz targets a folder of their own process, turns input bytes into files there, and sets
 * up fixture paths, threads and logging. The folder is created on first use and its path is kept
 * for later writes.
 */
#include "fuzz_file.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include "ggml.h"

std::string fuzz_work_dir() {
    static std::string dir;
    if (dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp, so process 42 gets /tmp/ydrela_fuzz_42.
        dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/ydrela_fuzz_" + std::to_string((long)getpid());
        mkdir(dir.c_str(), 0700);
    }
    return dir;
}

std::string fuzz_write_file(const uint8_t* data, size_t size, const char* name) {
    const std::string path = fuzz_work_dir() + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();  // the machine, not the input: stop rather than test nothing
    // Size 0 skips the write, so null data still gives an empty file.
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    return path;
}

std::string fuzz_fixture(const char* rel) {
    const char* fx = std::getenv("YDRELA_FIXTURES");
    std::string root = fx && *fx ? fx : std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/.cache/ydrela/fixtures";
    return root + "/" + rel;
}

void fuzz_one_thread() {
    setenv("GGML_NUM_THREADS", "1", 0);
    setenv("YDTTS_SPK_THREADS", "1", 0);
}

void fuzz_quiet_ggml() {
    ggml_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
}
