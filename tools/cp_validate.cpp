// cp_check: one recomputing pass of the code predictor against golden codes, reported on
// stdout; exit 5 unless every compared code matched.
#include <cstdio>
#include <vector>

#include "cp_frames.h"
#include "cp_inference.h"

using namespace ydrela::tts;

namespace {

// Shared failure exit: closes f if there is one, frees the predictor and gives main its exit
// status. Pass null once the file has been closed.
int fail(CPState& cp, FILE* f) {
    if (f) fclose(f);
    cp_free(cp);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        printf("usage: %s <cp_gguf> <cp_heads.bin> <cp_codec_embs.bin> <test_cp_input.bin> <golden.bin>\n",
               argv[0]);
        return 1;
    }
    CPState cp;
    if (!cp_load(cp, argv[1], argv[2], argv[3])) {
        printf("cp_load FAILED\n");
        return fail(cp, nullptr);
    }

    FILE* fin = fopen(argv[4], "rb");
    if (!fin) {
        printf("input fail\n");
        return fail(cp, nullptr);
    }
    int32_t T = 0;
    std::vector<float> rows;
    // T is widened before the product: 1048576 frames times 2048 floats would already overflow 32
    // bits.
    if (!cp_read_count(fin, T) || !cp_read_exact(fin, (uint64_t)T * CP_FRAME_FLOATS, rows)) return fail(cp, fin);
    fclose(fin);

    FILE* fg = fopen(argv[5], "rb");
    if (!fg) return fail(cp, nullptr);
    // Stays -1 if the seek fails, so the check below catches a failed fseek and a failed ftell
    // alike.
    long size = -1;
    if (fseek(fg, 0, SEEK_END) == 0) size = ftell(fg);
    if (size < 0 || fseek(fg, 0, SEEK_SET) != 0) return fail(cp, fg);
    const size_t n_codes = (size_t)T * CP_GOLDEN_COLS;
    // The count header is recognised by file size alone: for T = 10, 640 bytes are bare codes and
    // 644 include it. Reading it moves the position to the first code; its value is only printed.
    if ((uint64_t)size == (uint64_t)n_codes * 4 + 4) {
        int32_t ng = 0;
        if (fread(&ng, sizeof(ng), 1, fg) != 1) return fail(cp, fg);
        printf("golden has header, ng=%d\n", ng);
    }
    std::vector<int32_t> golden;
    if (!cp_read_exact(fg, n_codes, golden)) {
        printf("golden short read; size %ld, expected %zu*4=%zu bytes (T=%d)\n", size, n_codes, n_codes * 4, T);
        return fail(cp, fg);
    }
    fclose(fg);

    printf("running CP on %d frames...\n", T);
    long matched = 0;
    int perfect = 0;
    for (int i = 0; i < T; ++i) {
        int out[15];
        const float* hidden = rows.data() + (size_t)i * CP_FRAME_FLOATS;
        // Each row holds the hidden state first and the codebook-0 embedding CP_DIM floats later.
        cp_predict(cp, hidden, hidden + CP_DIM, out);
        const int32_t* g = golden.data() + (size_t)i * CP_GOLDEN_COLS;
        const int m = cp_match_count(out, g);
        if (m == 15) ++perfect;
        // The first three frames are printed even when perfect, later ones only on a mismatch.
        // out[0] lines up with g[1] because golden column 0 is codebook 0.
        if (i < 3 || m != 15)
            printf("frame %2d: CB1..15 match %2d/15 -> CP=[%d,%d,%d,%d] PY=[%d,%d,%d,%d]\n", i, m, out[0], out[1],
                   out[2], out[3], g[1], g[2], g[3], g[4]);
        matched += m;
    }
    // The long factor makes the product long. With T = 0 both counts are 0, so the percentage
    // prints as nan and the exit status is 0.
    const long total = 15L * T;
    printf("\n=== cp_predict (engine) vs cp.generate greedy (golden) ===\n");
    printf("codes match : %ld/%ld (%.1f%%)\n", matched, total, cp_percent(matched, total));
    printf("frames parfaits : %d/%d\n", perfect, T);

    cp_free(cp);
    return matched == total ? 0 : 5;
}
