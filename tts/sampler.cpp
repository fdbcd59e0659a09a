#include "sampler.h"

namespace ydrela::tts {

void sampler_seed(Sampler& s, unsigned seed) {
    s.rng_state = seed == 0 ? 1u : seed;
    s.history.clear();
}

void sampler_reset_history(Sampler& s) { s.history.clear(); }

int32_t sampler_sample(Sampler&, float*, int) { return 0; }

int32_t sampler_sample_local(Sampler&, float*, int, const int*, int) { return 0; }

}  // namespace ydrela::tts
