// cp_parity: the code predictor in isolation against golden codes, once recomputing every step
// (the oracle) and once through the key/value cache (the engine's default path). Every line goes
// to stderr; the exit status only says whether the inputs could be read.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cp_frames.h"
#include "cp_inference.h"
#include "sampler.h"

using namespace ydrela::tts;

namespace {

// A count, then count x per_frame values.
template <typename V>
bool read_counted(const char* path, int per_frame, int32_t& count, std::vector<V>& out) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    // The count read first sizes the second read, e.g. 3 frames of 16 values ask for 48; the
    // result is kept so that f is closed either way.
    const bool ok = cp_read_count(f, count) && cp_read_exact(f, (uint64_t)count * (uint64_t)per_frame, out);
    fclose(f);
    return ok;
}

typedef bool (*PredictFn)(CPState&, const float*, const float*, int*);

void run_pass(CPState& cp, PredictFn predict, const char* tag, const std::vector<float>& rows,
              const std::vector<int32_t>& golden, int frames) {
    long matched = 0, compared = 0;
    int perfect = 0;
    for (int i = 0; i < frames; ++i) {
        // Cleared for each frame so that codes drawn for earlier frames do not carry over through
        // the sampler's history.
        sampler_reset_history(cp.sampler);
        int out[15];
        const float* hidden = rows.data() + (size_t)i * CP_FRAME_FLOATS;
        // Both predictors zero out before any other work, so the comparison reads set values even
        // after a false return.
        predict(cp, hidden, hidden + CP_DIM, out);
        const int32_t* g = golden.data() + (size_t)i * CP_GOLDEN_COLS;
        // A golden row carries one more code in front, so out[0] pairs with g[1].
        const int m = cp_match_count(out, g);
        if (m == 15) ++perfect;
        if (i < 3 || m < 15)
            fprintf(stderr, "  f%3d match %2d/15 CP=[%d,%d,%d,%d] PY=[%d,%d,%d,%d]\n", i, m, out[0], out[1],
                    out[2], out[3], g[1], g[2], g[3], g[4]);
        matched += m;
        compared += 15;
    }
    fprintf(stderr, "[%s] match %ld/%ld (%.1f%%) perfect %d/%d\n", tag, matched, compared,
            cp_percent(matched, compared), perfect, frames);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: %s cp.gguf heads.bin embs.bin input.bin golden.bin [nthreads]\n", argv[0]);
        return 1;
    }
    CPState cp;
    cp.n_threads = argc > 6 ? atoi(argv[6]) : 4;
    if (!cp_load(cp, argv[1], argv[2], argv[3])) {
        fprintf(stderr, "cp_load FAIL\n");
        // A load that fails late can leave weights or a table behind; cp_free releases them.
        cp_free(cp);
        return 2;
    }

    int32_t T = 0, G = 0;
    std::vector<float> rows;
    std::vector<int32_t> golden;
    if (!read_counted(argv[4], CP_FRAME_FLOATS, T, rows) || !read_counted(argv[5], CP_GOLDEN_COLS, G, golden)) {
        cp_free(cp);
        return 2;
    }
    // Only frames present in both files can be scored: 40 inputs and 32 golden rows give 32.
    const int frames = T < G ? T : G;
    fprintf(stderr, "T=%d golden=%d frames=%d nth=%d\n", T, G, frames, cp.n_threads);

    fprintf(stderr, "=== cp_predict (recompute oracle) ===\n");
    run_pass(cp, cp_predict, "recompute", rows, golden, frames);
    fprintf(stderr, "=== cp_predict_cached (KV cache, engine default path) ===\n");
    // The recomputing pass sums its logits in strict index order, while this one uses four
    // accumulators unless YDTTS_CP_NO_NEON is nonzero, so the two can differ in the last bits.
    run_pass(cp, cp_predict_cached, "cached", rows, golden, frames);

    cp_free(cp);
    return 0;
}
