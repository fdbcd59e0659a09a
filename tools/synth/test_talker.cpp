// talker_smoke: does a talker model load and decode embedding rows at all? One prefill of four
// pseudo-random rows, one further step, a few statistics.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "llama.h"
#include "talker_tools.h"

namespace {

// Fixed inputs: srand(42) once, then values row after row.
void random_rows(std::vector<float>& v) {
    // Where rand() spans 0 to 2147483647, this gives values from about -0.005 to 0.005: a draw of
    // 1610612736 becomes (0.75 - 0.5) * 0.01 = 0.0025.
    for (float& x : v) x = ((float)rand() / 2147483648.0f - 0.5f) * 0.01f;
}

// Hidden state and logits of the last row, or the failure line.
bool last_row(llama_context* ctx, const float*& h, const float*& lg) {
    // Both pointers refer to memory owned by the context, so they must be used before the next
    // decode or llama_free.
    if (!(h = llama_get_embeddings_ith(ctx, -1))) {
        printf("get_embeddings_ith FAILED\n");
        return false;
    }
    if (!(lg = llama_get_logits_ith(ctx, -1))) {
        printf("get_logits_ith FAILED\n");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        printf("usage: %s <gguf>\n", argv[0]);
        return 1;
    }
    // Any second argument other than "cpu" leaves the HTP0 search on.
    const bool force_cpu = argc > 2 && strcmp(argv[2], "cpu") == 0;
    llama_model* model =
        talker_load(argv[1], force_cpu, "HTP0 -> ngl=99\n", force_cpu ? "CPU only (force)\n" : "CPU only (pas de HTP)\n");
    if (!model) return 1;
    const int n_embd = llama_model_n_embd(model);
    const int n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
    printf("model loaded. n_embd=%d, n_vocab=%d\n", n_embd, n_vocab);
    llama_context* ctx = talker_context(model, 1024, 4);
    if (!ctx) {
        printf("ctx init FAILED\n");
        llama_model_free(model);
        return 1;
    }
    // Common exit once the context exists: frees the context before the model it was made from,
    // and returns the exit code. A null line means that the message has already been printed.
    auto fail = [&](const char* line) {
        if (line) printf("%s\n", line);
        llama_free(ctx);
        llama_model_free(model);
        return 1;
    };
    const int npe = talker_npe(model);

    // The prefill rows are drawn before the step row; swapping the two calls would change both
    // inputs.
    srand(42);
    std::vector<float> rows((size_t)4 * n_embd), step((size_t)n_embd);
    random_rows(rows);
    random_rows(step);

    if (talker_decode_rows(ctx, rows.data(), 4, 0, npe) != 0) return fail("prefill embeds FAILED");
    printf("prefill OK (T=%d)\n", 4);
    const float *h = nullptr, *lg = nullptr;
    // Fetched separately from the logits, so the hidden statistics are printed even when the
    // logits are then unavailable.
    if (!(h = llama_get_embeddings_ith(ctx, -1))) return fail("get_embeddings_ith FAILED");
    float sum = 0.0f, mn = h[0], mx = h[0];
    for (int i = 0; i < n_embd; ++i) {
        sum += h[i];
        if (h[i] < mn) mn = h[i];
        if (h[i] > mx) mx = h[i];
    }
    printf("hidden[prefill] : mean=%.6f min=%.6f max=%.6f\n", sum / n_embd, mn, mx);
    if (!(lg = llama_get_logits_ith(ctx, -1))) return fail("get_logits_ith FAILED");
    int am = talker_argmax(lg, n_vocab);
    printf("logits[prefill] : argmax=%d (val=%.3f)\n", am, lg[am]);

    // The prefill filled positions 0 to 3, so this row continues at 4.
    if (talker_decode_rows(ctx, step.data(), 1, 4, npe) != 0) return fail("decode embeds FAILED");
    if (!last_row(ctx, h, lg)) return fail(nullptr);
    am = talker_argmax(lg, n_vocab);
    printf("step OK : argmax=%d (val=%.3f), hidden[0..2]=%.4f %.4f %.4f\n", am, lg[am], h[0], h[1], h[2]);
    llama_free(ctx);
    llama_model_free(model);
    return 0;
}
