// Runs scripted draws through the sampler for the numpy reference check.
//
// usage: sampler_driver <in.bin> <out.bin>
// in : int32 n_scenarios, then per scenario
//      f32 temperature, i32 top_k, f32 top_p, f32 penalty, i32 history_window,
//      u32 seed, i32 mode (0 sampler_sample, 1 sampler_sample_local), i32 n, i32 n_draws,
//      then per draw: n f32 logits; mode 1 adds i32 n_prev and n_prev i32 ids.
// out: per draw: i32 id, u32 rng_state, n f32 logits after the chain,
//      i32 history size, the history ids.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "sampler.h"

using ydrela::tts::Sampler;

namespace {

template <typename T>
bool rd(FILE* f, T* v, size_t count = 1) {
    return fread(v, sizeof(T), count, f) == count;
}

template <typename T>
void wr(FILE* f, const T* v, size_t count = 1) {
    fwrite(v, sizeof(T), count, f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: sampler_driver <in.bin> <out.bin>\n");
        return 2;
    }
    FILE* in = fopen(argv[1], "rb");
    FILE* out = fopen(argv[2], "wb");
    if (!in || !out) {
        fprintf(stderr, "sampler_driver: cannot open files\n");
        return 2;
    }
    int32_t n_scen = 0;
    if (!rd(in, &n_scen)) return 3;
    for (int32_t sc = 0; sc < n_scen; ++sc) {
        Sampler s;
        uint32_t seed = 0;
        int32_t mode = 0, n = 0, n_draws = 0;
        if (!rd(in, &s.temperature) || !rd(in, &s.top_k) || !rd(in, &s.top_p) ||
            !rd(in, &s.repetition_penalty) || !rd(in, &s.history_window) || !rd(in, &seed) ||
            !rd(in, &mode) || !rd(in, &n) || !rd(in, &n_draws))
            return 3;
        // Leftovers that seeding must wipe.
        s.rng_state = 0xDEADBEEFu;
        s.history.assign({7, 7, 7});
        ydrela::tts::sampler_seed(s, seed);
        std::vector<float> logits(n);
        std::vector<int32_t> prev;
        for (int32_t d = 0; d < n_draws; ++d) {
            if (!rd(in, logits.data(), n)) return 3;
            int32_t id;
            if (mode == 1) {
                int32_t n_prev = 0;
                if (!rd(in, &n_prev)) return 3;
                prev.resize(n_prev);
                if (n_prev > 0 && !rd(in, prev.data(), n_prev)) return 3;
                id = ydrela::tts::sampler_sample_local(s, logits.data(), n, prev.data(), n_prev);
            } else {
                id = ydrela::tts::sampler_sample(s, logits.data(), n);
            }
            wr(out, &id);
            wr(out, &s.rng_state);
            wr(out, logits.data(), n);
            const int32_t hn = static_cast<int32_t>(s.history.size());
            wr(out, &hn);
            for (int32_t h : s.history) wr(out, &h);
        }
    }
    fclose(in);
    return fclose(out) == 0 ? 0 : 4;
}
