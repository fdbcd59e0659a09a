// cp_bench [--cached-only] [--f16-only] <model_dir> <frames> <threads>...
// Milliseconds per frame (15 codebooks) of cp_predict and cp_predict_cached, per thread count, on
// the CPU executor with F32 weights, with F16 weights kept (YDTTS_CP_KEEP_F16=1), and through the
// scheduler over one CPU backend; plus the logits alone (15 x 2048 dot products) in both orders.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cp_inference.h"
#include "ggml-cpu.h"
#include "yd_clock.h"

using namespace ydrela::tts;

namespace {

// The order is fixed: main casts a Mode to int to index its names array, so a value added or moved
// here needs the same change there.
enum class Mode { cpu, cpu_f16, sched };

bool load(CPState& cp, const std::string& d, Mode m, int threads) {
    // Written for every mode, not just cpu_f16: the environment outlives each load, and without
    // the "0" the sched load would inherit the "1" set by the cpu_f16 load before it.
    setenv("YDTTS_CP_KEEP_F16", m == Mode::cpu_f16 ? "1" : "0", 1);
    cp.n_threads = threads;
    const std::string g = d + "/cp_f16.gguf", h = d + "/cp_heads.bin", e = d + "/cp_codec_embs.bin";
    if (m != Mode::sched) return cp_load(cp, g.c_str(), h.c_str(), e.c_str());
    setenv("YDTTS_CP_SCHED", "1", 1);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    const bool ok = cp_load_with_backends(cp, g.c_str(), h.c_str(), e.c_str(), {cpu}, true);
    // Cleared whether or not the load succeeded, so the next thread count's CPU executor loads do
    // not see it.
    unsetenv("YDTTS_CP_SCHED");
    return ok;
}

// Mean milliseconds per frame over `frames` frames after one warm-up frame.
double per_frame(CPState& cp, bool cached, const std::vector<float>& in, int frames) {
    int out[15];
    // Cycles through the 8 inputs of 2048 floats that main fills, each passed as two halves of
    // 1024; i = 9 gives 9 % 8 = 1, so x starts at float 2048.
    auto run = [&](int i) {
        const float* x = in.data() + (size_t)(i % 8) * 2048;
        if (cached) cp_predict_cached(cp, x, x + 1024, out);
        else cp_predict(cp, x, x + 1024, out);
    };
    run(0);
    const double t0 = yd_now_s();
    for (int i = 0; i < frames; ++i) run(i + 1);
    return (yd_now_s() - t0) * 1e3 / frames;
}

}  // namespace

int main(int argc, char** argv) {
    bool cached_only = false, f16_only = false;
    // Flags count only ahead of the positional arguments: each one found is shifted out, which
    // leaves the model directory at argv[1], and the first other word ends the loop.
    for (;;) {
        if (argc > 1 && std::string(argv[1]) == "--cached-only") cached_only = true;
        else if (argc > 1 && std::string(argv[1]) == "--f16-only") f16_only = true;
        else break;
        ++argv;
        --argc;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: cp_bench [--cached-only] [--f16-only] <model_dir> <frames> <threads>...\n");
        return 1;
    }
    const std::string dir = argv[1];
    const int frames = std::atoi(argv[2]);
    // The fixed seed gives every mode and thread count the same inputs, so rows differ by
    // configuration and not by data.
    std::mt19937 rng(42);
    std::normal_distribution<float> nd;
    std::vector<float> in(8 * 2048);
    for (float& v : in) v = nd(rng);

    std::printf("| threads | weights | cp_predict ms/frame | cp_predict_cached ms/frame |\n|---|---|---|---|\n");
    const char* names[] = {"F32, CPU executor", "F16 kept, CPU executor", "F32, scheduler (1 CPU backend)"};
    for (int a = 3; a < argc; ++a) {
        const int threads = std::atoi(argv[a]);
        for (Mode m : {Mode::cpu, Mode::cpu_f16, Mode::sched}) {
            if (f16_only && m != Mode::cpu_f16) continue;
            CPState cp;
            if (!load(cp, dir, m, threads)) return 2;
            std::fprintf(stderr, "== %s, %d threads\n", names[(int)m], threads);  // marks the profile lines
            // A negative value marks a column that was not measured and is printed as "-".
            const double rec = (m == Mode::sched || cached_only) ? -1.0 : per_frame(cp, false, in, frames);
            const double cac = per_frame(cp, true, in, frames);
            if (rec < 0) std::printf("| %d | %s | - | %.1f |\n", threads, names[(int)m], cac);
            else std::printf("| %d | %s | %.1f | %.1f |\n", threads, names[(int)m], rec, cac);
            std::fflush(stdout);
            // Runs once, on the first thread count's F32 weights, and so not at all under
            // --f16-only.
            if (a == 3 && m == Mode::cpu) {
                // The logits alone, on this thread (they run outside the graph).
                std::vector<float> logits(2048), y(in.begin(), in.begin() + 1024);
                for (bool four : {true, false}) {
                    // Untimed warm-up on the first head.
                    cp_head_logits(y.data(), cp.heads.data(), 2048, logits.data(), four);
                    const double t0 = yd_now_s();
                    // Each frame covers 15 heads of 2048 x 1024 floats laid end to end; head 2
                    // starts at float 4194304.
                    for (int f = 0; f < frames; ++f)
                        for (int j = 0; j < 15; ++j)
                            cp_head_logits(y.data(), cp.heads.data() + (size_t)j * 2048 * 1024, 2048, logits.data(), four);
                    std::fprintf(stderr, "logits %s: %.2f ms/frame\n", four ? "four-acc" : "sequential",
                                 (yd_now_s() - t0) * 1e3 / frames);
                }
            }
            cp_free(cp);
        }
    }
    return 0;
}
