// talker_parity: a dumped reference run replayed teacher-forced through the talker alone; hidden
// states and logits compared step by step.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "llama.h"
#include "talker_tools.h"

namespace {

// In this program the suffix a stands for the engine's values and b for the reference's.
struct Metrics {
    float rmse, cos, mae, max;
    int argmax_a, argmax_b;
};

// The prefill comparison sums d² and |d| in double, the steps in single precision; every figure
// ends in single precision.
Metrics compare(const float* a, const float* b, int n, bool single) {
    double rmse_d, cos_d;
    // The cosine comes from these double-precision sums in both modes; rmse_d is used only in the
    // double branch.
    talker_rmse_cos(a, b, n, rmse_d, cos_d);
    Metrics m{};
    m.cos = (float)cos_d;
    float mx = 0.0f;
    // Single mode accumulates in float, so its rmse and mae can differ in the last digits from a
    // double sum over the same data.
    if (single) {
        float d2 = 0.0f, ad = 0.0f;
        for (int i = 0; i < n; ++i) {
            const float d = a[i] - b[i];
            d2 += d * d;
            ad += fabsf(d);
            mx = std::max(mx, fabsf(d));
        }
        m.rmse = sqrtf(d2 / (float)n);
        m.mae = ad / (float)n;
    } else {
        double ad = 0.0;
        for (int i = 0; i < n; ++i) {
            const double d = (double)a[i] - (double)b[i];
            ad += fabs(d);
            mx = std::max(mx, fabsf(a[i] - b[i]));
        }
        m.rmse = (float)rmse_d;
        m.mae = (float)(ad / n);
    }
    m.max = mx;
    // For hidden states this is merely the index of the largest component, not a token.
    m.argmax_a = talker_argmax(a, n);
    m.argmax_b = talker_argmax(b, n);
    return m;
}

// The tick marks equal argmax indices and says nothing about how close the values are.
void detail(const char* label, int s, const Metrics& m) {
    printf("  %s[%2d] rmse=%.4e cos=%.6f mae=%.4e max=%.4e argmax(eng,py", label, s, m.rmse, m.cos, m.mae, m.max);
    printf(")=(%d,%d", m.argmax_a, m.argmax_b);
    printf(")%s\n", m.argmax_a == m.argmax_b ? " ✓" : "");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        printf("usage: %s <gguf> <dump_dir> [cpu|htp]\n", argv[0]);
        return 1;
    }
    const std::string dir = talker_fixture_dir(argv[2]);
    const bool force_cpu = argc > 3 && strcmp(argv[3], "cpu") == 0;

    TalkerManifest m;
    if (!talker_read_manifest(dir + "manifest.txt", false, m)) {
        fprintf(stderr, "no manifest\n");
        return 1;
    }
    const int T = m.T_prefill, N = m.N_steps, E = m.n_embd, V = m.vocab;
    printf("manifest: T_prefill=%d N_steps=%d n_embd=%d n_vocab=%d\n", T, N, E, V);
    const size_t e = (size_t)E;
    // Each file must hold exactly the element count that follows from the manifest. With T=20 and
    // E=1024 the prefill needs 20480 floats; a mismatch ends the program inside read_f32, before
    // any model is loaded.
    const std::vector<float> prefill = read_f32(dir + "talker_prefill_embeds.bin", (size_t)T * e);
    const std::vector<float> inputs = read_f32(dir + "talker_step_inputs.bin", (size_t)N * e);
    const std::vector<float> ref_logits = read_f32(dir + "talker_step_logits.bin", (size_t)N * V);
    const std::vector<float> ref_hidden = read_f32(dir + "talker_step_hidden.bin", (size_t)N * e);
    const std::vector<float> ref_hidden_pf = read_f32(dir + "talker_last_hidden_pf.bin", e);
    printf("fixtures loaded (Python)\n");
    if (T < 1 || N < 0 || E < 1 || V < 1) {
        fprintf(stderr, "manifest: valeurs hors des limites des fixtures\n");
        return 1;
    }

    llama_model* model = talker_load(argv[1], force_cpu, "device: HTP0\n", force_cpu ? "device: CPU (forcé)\n" : "device: CPU\n");
    if (!model) return 1;
    // One position is needed per prefill row and per step, with 16 spare and a floor of 512. T=20
    // and N=100 give 512; T=400 and N=200 give 616.
    const int n_ctx = std::max(T + N, 496) + 16;
    llama_context* ctx = talker_context(model, n_ctx, 4);
    if (!ctx) {
        printf("ctx FAILED\n");
        llama_model_free(model);
        return 1;
    }
    const int model_embd = llama_model_n_embd(model);
    const int model_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
    printf("ctx ready (n_ctx=%d, n_embd=%d, n_vocab=%d)\n", n_ctx, model_embd, model_vocab);
    const int npe = talker_npe(model);
    printf("rope_type=%d, n_pos_per_embd=%d\n", (int)llama_model_rope_type(model), npe);
    // The manifest sizes set the row stride of the inputs and the length of each comparison, so a
    // model with other dimensions would be read out of step or past its buffers.
    if (model_embd != E || model_vocab != V) {
        fprintf(stderr, "manifest: n_embd=%d n_vocab=%d, modèle %d %d\n", E, V, model_embd, model_vocab);
        llama_free(ctx);
        llama_model_free(model);
        return 1;
    }

    const float* h = nullptr;
    // The whole prefill goes in as one batch, so talker_decode_rows refuses it when T exceeds what
    // the context takes at once.
    if (talker_decode_rows(ctx, prefill.data(), T, 0, npe) != 0 || !(h = llama_get_embeddings_ith(ctx, -1))) {
        printf("prefill FAILED\n");
        llama_free(ctx);
        llama_model_free(model);
        return 1;
    }
    const Metrics pf = compare(h, ref_hidden_pf.data(), E, false);
    printf("PREFILL OK (T=%d)\n", T);
    printf("  hidden_pf: rmse=%.4e cos=%.6f mae=%.4e max=%.4e\n", pf.rmse, pf.cos, pf.mae, pf.max);

    double sum_h_rmse = 0, sum_h_cos = 0, sum_l_rmse = 0, sum_l_cos = 0;
    int hidden_match = 0;
    for (int s = 0; s < N; ++s) {
        const float* lg = nullptr;
        // The input is the recorded row, not one derived from the engine's previous output, so a
        // deviation does not alter later inputs. Step s sits at position T+s: with T=20 the first
        // step is at 20.
        if (talker_decode_rows(ctx, &inputs[(size_t)s * e], 1, T + s, npe) != 0 ||
            !(h = llama_get_embeddings_ith(ctx, -1)) || !(lg = llama_get_logits_ith(ctx, -1))) {
            printf("step %d FAILED\n", s);
            llama_free(ctx);
            llama_model_free(model);
            return 1;
        }
        // h and lg are compared before the next iteration decodes again, since that call reuses
        // the context's output buffers.
        const Metrics mh = compare(h, &ref_hidden[(size_t)s * e], E, true);
        const Metrics ml = compare(lg, &ref_logits[(size_t)s * V], V, true);
        if (mh.argmax_a == mh.argmax_b) ++hidden_match;
        // Prints the first three and last three steps. With N=10 these are 0 to 2 and 7 to 9, and
        // the line at s=3 reports 4 skipped. Up to N=6 each step is printed and that line never
        // appears.
        if (s < 3 || s >= N - 3) {
            detail("hidden", s, mh);
            detail("logits", s, ml);
        } else if (s == 3) {
            printf("  ... (%d steps intermédiaires) ...\n", N - 6);
        }
        // The sums cover each step, including those whose details were not printed.
        sum_h_rmse += mh.rmse;
        sum_h_cos += mh.cos;
        sum_l_rmse += ml.rmse;
        sum_l_cos += ml.cos;
    }
    // The means are for reading only: large deviations do not change the exit code, which is 0
    // once all the steps have decoded.
    printf("STEPS SUMMARY (N=%d):\n", N);
    printf("  hidden: mean_rmse=%.4e mean_cos=%.6f\n", sum_h_rmse / N, sum_h_cos / N);
    printf("  logits: mean_rmse=%.4e mean_cos=%.6f (argmax-on-hidden-match=%d/%d, info only)\n", sum_l_rmse / N,
           sum_l_cos / N, hidden_match, N);
    llama_free(ctx);
    llama_model_free(model);
    return 0;
}
