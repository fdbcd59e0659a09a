// Resident memory of a loaded engine: what is only read (the model directory's tables, the code
// predictor's tables and weights, the decoder's weights) stays file pages, shared with the page
// cache and dropped by the system under pressure; anonymous memory holds only what the load had
// to make. The mappings go with the engine.
#include <climits>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tts_test_support.h"
#include "yd_asan.h"

using namespace tts_test;

namespace {

// A figure of /proc/self/status in bytes ("RssAnon", "RssFile").
long long status_bytes(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string k = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(k, 0) == 0) return std::stoll(line.substr(k.size())) * 1024;
    return -1;
}

// The mappings of the file at `path` (links resolved) in /proc/self/smaps: how many, and the
// kilobytes of their pages that became private copies.
struct FileMappings {
    int count = 0;
    long long anonymous_kib = 0;
};

FileMappings mappings_of(const std::string& path) {
    char real[PATH_MAX];
    FileMappings m;
    if (!realpath(path.c_str(), real)) return m;
    const std::string file = std::string(" ") + real;
    std::ifstream in("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        const bool header = !line.empty() && std::isxdigit((unsigned char)line[0]) && line.find('-') < 16;
        if (header) {
            inside = line.size() > file.size() && line.compare(line.size() - file.size(), file.size(), file) == 0;
            if (inside) ++m.count;
        } else if (inside && line.rfind("Anonymous:", 0) == 0) {
            m.anonymous_kib += std::stoll(line.substr(10));
        }
    }
    return m;
}

long long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

TEST(TtsMemory, TablesAndWeightsAreFilePagesUntilTheEngineGoes) {
    ScopedEnv f16("YDTTS_CP_KEEP_F16", "1");  // the code predictor's matrices used as stored
    const char* files[] = {"text_embed.bin", "tp_fc1_w.bin", "tp_fc2_w.bin", "talker_tok_embd.bin",
                           "cp_heads.bin", "cp_codec_embs.bin", "cp_f16.gguf", "qwen3tts_decoder.gguf"};
    long long read_only = 0;
    for (const char* f : files) read_only += file_size(model_dir() + "/" + f);
    ASSERT_GT(read_only, 300ll << 20);  // the code predictor's two tables alone are 240 MiB

    const long long anon0 = status_bytes("RssAnon");
    TtsEngine* e = tts_engine_load(load_cfg(model_dir()));
    ASSERT_NE(e, nullptr);
    const long long grown = status_bytes("RssAnon") - anon0;
    for (const char* f : files) {
        const FileMappings m = mappings_of(model_dir() + "/" + f);
        EXPECT_GE(m.count, 1) << f << " is not used in place";
        EXPECT_EQ(m.anonymous_kib, 0) << f << ": pages copied";
    }
#ifndef YD_ASAN
    // What the load makes of its own: the tokenizer's vocabulary (about 45 MiB in llama.cpp), the
    // talker's context and the compute buffers of the warm-up. A table or weight file read into
    // memory would add its size (the smallest of the large ones, the text table, is 18.5 MiB).
    EXPECT_LT(grown, 64ll << 20) << "anonymous memory grew by " << (grown >> 20) << " MiB";
#else
    (void)grown;  // the sanitizer keeps freed memory resident in its quarantine
#endif
    tts_engine_free(e);
    for (const char* f : files) EXPECT_EQ(mappings_of(model_dir() + "/" + f).count, 0) << f << " still mapped";
}

}  // namespace
