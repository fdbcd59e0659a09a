// cp_logit_hash <model_dir> <frames> [threads...]
// One hash of every logit the code predictor hands to its sampler, and one of the codes drawn,
// per weight precision (F32, F16 kept), path (recompute, cached) and thread count (default 1 2 4).
// Built from any revision, two builds print the same lines exactly when their arithmetic is the
// same to the bit. The sampler is wrapped at link time (--wrap), so the library is the one shipped.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cp_inference.h"

using namespace ydrela::tts;

namespace {

struct Fnv {
    uint64_t h = 1469598103934665603ull;
    void add(const void* p, size_t n) {
        const auto* b = (const unsigned char*)p;
        for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    }
};

Fnv g_logits;
size_t g_rows = 0;

}  // namespace

#define CP_SAMPLE_LOCAL _ZN6ydrela3tts20sampler_sample_localERNS0_7SamplerEPfiPKii
#define CP_CAT2(a, b) a##b
#define CP_CAT(a, b) CP_CAT2(a, b)

extern "C" int32_t CP_CAT(__real_, CP_SAMPLE_LOCAL)(Sampler& s, float* logits, int n, const int* prev, int n_prev);

// The sampler works in place: the logits are hashed as handed over.
extern "C" int32_t CP_CAT(__wrap_, CP_SAMPLE_LOCAL)(Sampler& s, float* logits, int n, const int* prev, int n_prev) {
    g_logits.add(logits, (size_t)n * sizeof(float));
    ++g_rows;
    return CP_CAT(__real_, CP_SAMPLE_LOCAL)(s, logits, n, prev, n_prev);
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: cp_logit_hash <model_dir> <frames> [threads...]\n");
        return 1;
    }
    const std::string dir = argv[1];
    const int frames = std::atoi(argv[2]);
    std::vector<int> threads;
    for (int a = 3; a < argc; ++a) threads.push_back(std::atoi(argv[a]));
    if (threads.empty()) threads = {1, 2, 4};

    // Inputs of the talker's scale; a stochastic sampler, so that the codes drawn (and with them
    // the rows fed back) depend on every logit, not only on the largest.
    std::mt19937 rng(7);
    std::normal_distribution<float> nd;
    std::vector<float> in((size_t)frames * 2048);
    for (float& v : in) v = nd(rng);

    const std::string g = dir + "/cp_f16.gguf", h = dir + "/cp_heads.bin", e = dir + "/cp_codec_embs.bin";
    for (const char* keep : {"0", "1"}) {
        setenv("YDTTS_CP_KEEP_F16", keep, 1);
        CPState cp;
        if (!cp_load(cp, g.c_str(), h.c_str(), e.c_str())) return 2;
        cp.sampler.temperature = 0.9f;
        cp.sampler.top_k = 50;
        cp.sampler.top_p = 0.95f;
        cp.sampler.repetition_penalty = 1.05f;
        for (bool cached : {false, true}) {
            for (int t : threads) {
                cp.n_threads = t;
                sampler_seed(cp.sampler, 1234);
                g_logits = Fnv();
                g_rows = 0;
                Fnv codes;
                bool ok = true;
                for (int f = 0; f < frames; ++f) {
                    int out[15];
                    const float* x = in.data() + (size_t)f * 2048;
                    ok = (cached ? cp_predict_cached(cp, x, x + 1024, out) : cp_predict(cp, x, x + 1024, out)) && ok;
                    codes.add(out, sizeof(out));
                }
                std::printf("%s %s threads=%d frames=%d rows=%zu ok=%d logits=%016llx codes=%016llx\n",
                            keep[0] == '1' ? "f16kept" : "f32", cached ? "cached" : "recompute", t, frames, g_rows,
                            ok ? 1 : 0, (unsigned long long)g_logits.h, (unsigned long long)codes.h);
                std::fflush(stdout);
            }
        }
        cp_free(cp);
    }
    return 0;
}
