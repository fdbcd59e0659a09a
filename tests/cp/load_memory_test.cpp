// A model larger than the memory left fails its load with a message; the process lives on. Each
// load runs in a child process whose address space may grow by 64 MB only, on a 96 MB model file
// (sparse: nothing large is written to disk).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cp_inference.h"
#include "decoder.h"
#include "ggml-cpu.h"
#include "gguf.h"
#include "speaker_encoder.h"
#include "yd_asan.h"

namespace {

constexpr int64_t kRows = 24576, kCols = 1024;  // one F32 tensor of 96 MB
constexpr size_t kHeadroom = 64u << 20;

// A GGUF file holding one 96 MB F32 tensor, its data a hole.
std::string write_sparse_model(const std::string& path) {
    ggml_init_params ip = {ggml_tensor_overhead() * 2, nullptr, true};
    ggml_context* meta = ggml_init(ip);
    ggml_tensor* t = ggml_new_tensor_2d(meta, GGML_TYPE_F32, kCols, kRows);
    ggml_set_name(t, "filler");
    gguf_context* g = gguf_init_empty();
    gguf_set_val_str(g, "general.architecture", "filler");
    gguf_add_tensor(g, t);
    const bool ok = gguf_write_to_file(g, path.c_str(), true);
    const size_t end = gguf_get_meta_size(g) + ggml_nbytes(t);
    gguf_free(g);
    ggml_free(meta);
    if (!ok || truncate(path.c_str(), (off_t)end) != 0) return std::string();
    return path;
}

size_t address_space_now() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
    }
    return 0;
}

struct ChildResult {
    bool exited = false;  // exited normally (no signal)
    int status = -1;      // 0: the load failed, 1: it succeeded
    std::string err;
};

// Runs `load` in a child whose address space may grow by `room` bytes, its standard error kept.
ChildResult run_limited(const std::function<bool()>& load, size_t room, const std::string& err_path) {
    ChildResult r;
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 2) < 0) _exit(3);
        const rlimit lim = {address_space_now() + room, RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(4);
        const bool loaded = load();
        std::fflush(stderr);
        _exit(loaded ? 1 : 0);
    }
    int ws = 0;
    if (pid < 0 || waitpid(pid, &ws, 0) != pid) return r;
    r.exited = WIFEXITED(ws);
    r.status = r.exited ? WEXITSTATUS(ws) : -WTERMSIG(ws);
    std::ifstream in(err_path);
    std::stringstream ss;
    ss << in.rdbuf();
    r.err = ss.str();
    return r;
}

TEST(load_memory, ModelLargerThanTheMemoryLeftFailsTheLoad) {
#ifdef YD_ASAN
    GTEST_SKIP() << "the sanitizer's shadow reservations do not fit a lowered address-space limit";
#endif
    char tmpl[] = "/tmp/load_memory_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    ASSERT_NE(dir, nullptr);
    const std::string model = write_sparse_model(std::string(dir) + "/big.gguf");
    ASSERT_FALSE(model.empty());
    const std::string none = std::string(dir) + "/absent.bin";  // tables and filterbank: the load stops before them
    const std::string err_path = std::string(dir) + "/stderr.txt";

    // cp_load and speaker_encoder_load name the size they asked for: the weights as F32 and the
    // records of the context, so a little over 96 MB.
    struct Case {
        const char* loader;
        std::function<bool()> load;
        std::string shortage;  // the line of a load that lacked memory, up to the size if it names one
        bool names_size;
    };
    const Case cases[] = {
        {"cp_load",
         [&] {
             ydrela::tts::CPState cp;
             const bool ok = ydrela::tts::cp_load(cp, model.c_str(), none.c_str(), none.c_str());
             ydrela::tts::cp_free(cp);
             return ok;
         },
         "cp_load: cannot allocate ", true},
        {"cp_load_with_backends",
         [&] {
             ydrela::tts::CPState cp;
             const bool ok = ydrela::tts::cp_load_with_backends(cp, model.c_str(), none.c_str(), none.c_str(),
                                                                {ggml_backend_cpu_init()}, true);
             ydrela::tts::cp_free(cp);
             return ok;
         },
         "cp_load_with_backends: weights buf alloc FAIL\n", false},
        {"speaker_encoder_load",
         [&] {
             SpeakerEncoder* enc = speaker_encoder_load(model.c_str(), none.c_str());
             speaker_encoder_free(enc);
             return enc != nullptr;
         },
         "speaker_encoder_load: cannot allocate ", true},
        {"Decoder::load",
         [&] {
             ydrela::tts::Decoder d;
             const bool ok = d.load(model);
             d.unload();
             return ok;
         },
         "Decoder::load: failed to allocate backend buffer\n", false},
    };
    const unsigned long long weights = (unsigned long long)kRows * kCols * 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loader);
        const ChildResult tight = run_limited(c.load, kHeadroom, err_path);
        EXPECT_TRUE(tight.exited) << "ended by signal " << -tight.status << "\n" << tight.err;
        EXPECT_EQ(tight.status, 0) << "the load must fail";
        const size_t at = tight.err.find(c.shortage);
        EXPECT_NE(at, std::string::npos) << tight.err;
        if (c.names_size && at != std::string::npos) {
            char* end = nullptr;
            const unsigned long long bytes = std::strtoull(tight.err.c_str() + at + c.shortage.size(), &end, 10);
            EXPECT_GT(bytes, weights);
            EXPECT_LT(bytes, weights + (2u << 20));
            EXPECT_EQ(std::string(end, std::strcspn(end, "\n") + 1), " bytes for the weights of " + model + "\n");
        }
        // the same load with room: whatever else stops it, memory does not
        const ChildResult roomy = run_limited(c.load, size_t(1) << 30, err_path);
        EXPECT_TRUE(roomy.exited) << "ended by signal " << -roomy.status << "\n" << roomy.err;
        EXPECT_EQ(roomy.err.find(c.shortage), std::string::npos) << roomy.err;
        EXPECT_EQ(roomy.err.find("insufficient memory"), std::string::npos) << roomy.err;
    }

    unlink(err_path.c_str());
    unlink(model.c_str());
    rmdir(dir);
}

}  // namespace
