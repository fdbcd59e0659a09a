// A GGUF that the reader opens but that cannot be opened a second time for its tensor data: the
// load fails and keeps nothing. fopen is interposed for the whole program (the ggml library
// included) and fails the second open of the marked path.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cp_inference.h"
#include "ggml-cpu.h"

namespace {
std::string g_marked;
int g_opens = 0;

FILE* counted_open(const char* sym, const char* path, const char* mode) {
    using fopen_t = FILE* (*)(const char*, const char*);
    static fopen_t real_fopen = (fopen_t)dlsym(RTLD_NEXT, "fopen");
    static fopen_t real_fopen64 = (fopen_t)dlsym(RTLD_NEXT, "fopen64");
    if (!g_marked.empty() && path && g_marked == path && ++g_opens >= 2) return nullptr;
    return (std::strcmp(sym, "fopen64") == 0 && real_fopen64 ? real_fopen64 : real_fopen)(path, mode);
}
}  // namespace

extern "C" FILE* fopen(const char* path, const char* mode) { return counted_open("fopen", path, mode); }
extern "C" FILE* fopen64(const char* path, const char* mode) { return counted_open("fopen64", path, mode); }

using namespace ydrela::tts;

TEST(cp_reopen, second_open_fails_the_load) {
    const std::string dir = std::string(std::getenv("YDRELA_FIXTURES")) + "/cp-v1/";
    const std::string gguf = dir + "cp_f16.gguf", heads = dir + "cp_heads.bin", embs = dir + "cp_codec_embs.bin";
    for (bool backends : {false, true}) {
        SCOPED_TRACE(backends ? "cp_load_with_backends" : "cp_load");
        CPState cp;
        g_marked = gguf;
        g_opens = 0;
        testing::internal::CaptureStderr();
        bool ok;
        if (backends) ok = cp_load_with_backends(cp, gguf.c_str(), heads.c_str(), embs.c_str(), {ggml_backend_cpu_init()}, true);
        else ok = cp_load(cp, gguf.c_str(), heads.c_str(), embs.c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        g_marked.clear();
        EXPECT_FALSE(ok);
        EXPECT_EQ(g_opens, 2);  // the reader's open, then ours
        EXPECT_EQ(err, std::string(backends ? "cp_load_with_backends" : "cp_load") + ": gguf open fail " + gguf + "\n");
        EXPECT_EQ(cp.weights_ctx, nullptr);
        EXPECT_EQ(cp.weights_buf, nullptr);
        EXPECT_TRUE(cp.tensors.empty() && cp.heads.empty());
        cp_free(cp);
    }
}
