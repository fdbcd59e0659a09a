// talker_cp_parity: the synthesis frame loop replayed outside the engine (talker through
// llama.cpp, code predictor, next-input composition) against a directory of reference dumps.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cp_inference.h"
#include "llama.h"
#include "talker_tools.h"
#include "yd_clock.h"
#include "yd_env.h"
#include "yd_file.h"

using ydrela::tts::CPState;

// Frame s takes its first code from the logits of the decode before it (the prefill for frame 0)
// and its other codes from the predictor or, failing that, the reference. The embeddings of those
// codes plus the pad row are summed into the next talker input, whose decode gives the next
// frame's first code and hidden state. The replay feeds on its own first codes, so once one
// differs from the reference, later mismatches can pile up.
int main(int argc, char** argv) {
    if (argc < 4) {
        printf("usage: %s <talker_gguf> <dump_dir> <out_codes.bin> [cpu|htp] [max_steps]\n", argv[0]);
        return 1;
    }
    const std::string dir = talker_fixture_dir(argv[2]);
    const char* out_path = argv[3];
    const bool force_cpu = argc > 4 && strcmp(argv[4], "cpu") == 0;
    // Zero, a negative number or text that atoi cannot read replays the whole reference; too large
    // a value is cut down to it.
    const int max_steps = argc > 5 ? atoi(argv[5]) : 0;
    const int n_threads = yd_env_int("YDTTS_THREADS", 8);

    // This tool's predictor keeps the matrices in the type the file stores (an F16 matrix stays
    // F16) and takes the first largest logit, no sampler. Norm weights are widened, exactly: ggml's
    // CPU multiply takes no F16 operand against F32 activations.
    setenv("YDTTS_CP_KEEP_F16", "1", 1);
    CPState cp;
    cp.n_threads = n_threads;
    // Every way out releases the predictor (cp_free may run twice).
    struct CpRelease {
        CPState& cp;
        ~CpRelease() { ydrela::tts::cp_free(cp); }
    } cp_release{cp};
    // A failed load is not fatal: codes 1 and up are then copied from the reference, so the talker
    // can still be checked by itself.
    const bool cp_ok = ydrela::tts::cp_load(cp, (dir + "cp_f16.gguf").c_str(), (dir + "cp_heads.bin").c_str(),
                                            (dir + "cp_codec_embs.bin").c_str());
    printf("CP : %s\n", cp_ok ? "ENABLED" : "DISABLED (teacher-forced CB1..15)");

    TalkerManifest m;
    if (!talker_read_manifest(dir + "manifest.txt", true, m)) {
        fprintf(stderr, "no manifest\n");
        return 1;
    }
    const int N = max_steps >= 1 ? std::min(m.N_steps, max_steps) : m.N_steps;
    const int E = m.n_embd, V = m.vocab, NCB = m.N_codebooks;
    printf("manifest: T_prefill=%d N_steps_golden=%d N=%d n_embd=%d n_vocab=%d N_cb=%d cp_vocab=%d eos=%d\n",
           m.T_prefill, m.N_steps, N, E, V, NCB, m.cp_vocab, m.eos);

    const size_t e = (size_t)E;
    const std::vector<float> prefill = read_f32(dir + "talker_prefill_embeds.bin", (size_t)m.T_prefill * e);
    const std::vector<float> pad = read_f32(dir + "tts_pad_embed.bin", e);
    const std::vector<float> tok_embd = read_f32(dir + "talker_tok_embd.bin", (size_t)V * e);
    // One table of cp_vocab rows for each codebook from 1 to 15, back to back: code c of codebook
    // k is row (k - 1) * cp_vocab + c, so with 2048 codes, code 5 of codebook 2 is row 2053.
    const std::vector<float> codec_embs = read_f32(dir + "cp_codec_embs.bin", (size_t)15 * m.cp_vocab * e);
    const std::vector<int32_t> golden = read_i32(dir + "codes_golden_NxCB.bin", (size_t)m.N_steps * NCB);
    const std::vector<float> step_inputs = read_f32(dir + "talker_step_inputs.bin", (size_t)m.N_steps * e);
    // The loop indexes the tables with these values: a fixture set that breaks them is refused.
    bool fits = m.T_prefill >= 1 && m.N_steps >= 1 && NCB >= 1 && NCB <= 16 && E >= 1 && V >= 1 && m.cp_vocab >= 1 &&
                (!cp_ok || (E == 1024 && m.cp_vocab == 2048));
    // Column 0 is skipped because the reference's first codes are only compared and printed; the
    // other columns become row numbers in codec_embs when the predictor is off.
    for (size_t i = 0; fits && i < golden.size(); ++i)
        if (i % NCB != 0 && (golden[i] < 0 || golden[i] >= m.cp_vocab)) fits = false;
    // The ceiling of 16 codebooks comes from out15, which holds codes 1 to 15; 1024 and 2048 are
    // the predictor's fixed row width and code count.
    if (!fits) {
        fprintf(stderr, "manifest: valeurs hors des limites des fixtures\n");
        return 1;
    }
    printf("fixtures loaded\n");

    llama_model* model = talker_load(argv[1], force_cpu, "device: HTP0\n", "device: CPU\n");
    if (!model) return 1;
    // The prefill takes T_prefill positions and the loop at most N - 1 more, so the sum covers
    // both. For T_prefill=100 and N=50 the floor wins: 496 + 16 = 512.
    const int n_ctx = std::max(m.T_prefill + N, 496) + 16;
    llama_context* ctx = talker_context(model, n_ctx, n_threads);
    if (!ctx) {
        printf("ctx FAILED\n");
        llama_model_free(model);
        return 1;
    }
    // The first code is an argmax over V logits and picks a row of E floats in tok_embd, so both
    // sizes must agree with the model before decoding starts.
    if (llama_model_n_embd(model) != E || llama_vocab_n_tokens(llama_model_get_vocab(model)) != V) {
        fprintf(stderr, "manifest: n_embd=%d n_vocab=%d, modèle %d %d\n", E, V, llama_model_n_embd(model),
                llama_vocab_n_tokens(llama_model_get_vocab(model)));
        llama_free(ctx);
        llama_model_free(model);
        return 1;
    }
    const int npe = talker_npe(model);

    const double t_pf = yd_now_s();
    const float* logits = nullptr;  // a decode without a logits row counts as a failed decode
    // The logits pointer belongs to the context and is only good until the next decode, so each
    // argmax is taken before decoding again.
    if (talker_decode_rows(ctx, prefill.data(), m.T_prefill, 0, npe) != 0 || !(logits = llama_get_logits_ith(ctx, -1))) {
        printf("prefill FAILED\n");
        llama_free(ctx);
        llama_model_free(model);
        return 1;
    }
    const double prefill_s = yd_now_s() - t_pf;
    printf("prefill OK (T=%d) en %.3f s\n", m.T_prefill, prefill_s);

    int cb0 = talker_argmax(logits, V);
    printf("prefill argmax CB0 = %d (golden[0,0]=%d)%s\n", cb0, golden[0],
           cb0 == golden[0] ? " ✓" : " (engine greedy ≠ python sample)");

    // Zero-filled at full size: when a decode fails midway, the frames not reached stay zero and
    // the file keeps its N x NCB shape.
    std::vector<int32_t> codes((size_t)N * NCB, 0);
    const double t_loop = yd_now_s();
    std::vector<float> hidden(e, 0.0f);
    // Copied out because the next decode overwrites the context's embeddings.
    if (const float* h = llama_get_embeddings_ith(ctx, -1)) std::copy(h, h + E, hidden.begin());
    std::vector<float> next(e);
    int out15[15];
    double t_decode = 0, t_cp = 0, t_compose = 0;
    int cb0_match = 0, all_match = 0;
    bool eos_seen = false;
    for (int s = 0; s < N; ++s) {
        int32_t* fr = &codes[(size_t)s * NCB];
        const int32_t* gold = &golden[(size_t)s * NCB];
        fr[0] = cb0;
        double t0 = yd_now_s();
        if (cp_ok) {
            ydrela::tts::cp_predict_greedy(cp, hidden.data(), &tok_embd[(size_t)cb0 * e], out15);
            for (int k = 1; k < NCB; ++k) fr[k] = out15[k - 1];
        } else {
            for (int k = 1; k < NCB; ++k) fr[k] = gold[k];
        }
        t_cp += yd_now_s() - t0;

        if (cb0 == gold[0]) ++cb0_match;
        // Without the predictor, codes 1 and up are the reference's own, so this count then equals
        // cb0_match.
        if (std::equal(fr, fr + NCB, gold)) ++all_match;
        // End of sequence is reported once and does not stop the loop.
        if (!eos_seen && cb0 == m.eos) {
            printf("  step %d: EOS atteint\n", s);
            eos_seen = true;
        }

        t0 = yd_now_s();
        const float* t = &tok_embd[(size_t)cb0 * e];
        // Float addition depends on order, so the sum runs token row, codebooks upward, then pad;
        // another order could shift the last bits of the comparison below.
        for (int i = 0; i < E; ++i) next[i] = t[i];
        for (int k = 1; k < NCB; ++k) {
            const float* r = &codec_embs[((size_t)(k - 1) * m.cp_vocab + fr[k]) * e];
            for (int i = 0; i < E; ++i) next[i] += r[i];
        }
        for (int i = 0; i < E; ++i) next[i] += pad[i];
        t_compose += yd_now_s() - t0;

        if (s < m.N_steps && (s <= 2 || s == N - 1)) {
            double rmse, cos;
            talker_rmse_cos(next.data(), &step_inputs[(size_t)s * e], E, rmse, cos);
            printf("  step %d: cb0=%d golden=%d, next vs py: rmse=%.4e cos=%.6f\n", s, cb0, gold[0], rmse, cos);
        }
        if (s == N - 1) break;  // the last frame's input is compared, not decoded

        t0 = yd_now_s();
        // The prefill filled positions 0 to T_prefill - 1, so with T_prefill=100 the input made by
        // frame 0 lands on position 100.
        const int rc = talker_decode_rows(ctx, next.data(), 1, m.T_prefill + s, npe);
        t_decode += yd_now_s() - t0;
        if (rc != 0 || !(logits = llama_get_logits_ith(ctx, -1))) {
            printf("step %d FAILED\n", s);
            break;
        }
        cb0 = talker_argmax(logits, V);
        if (const float* h = llama_get_embeddings_ith(ctx, -1)) std::copy(h, h + E, hidden.begin());
    }
    const double loop_s = yd_now_s() - t_loop;

    printf("DONE: N=%d (audio %.2f s @ 12Hz)\n", N, N / 12.0);
    printf("  CB0 match golden    : %d/%d\n", cb0_match, N);
    printf("  All 16 codes match  : %d/%d (info, dépend du sampling Python)\n", all_match, N);
    printf("=== TIMING ===\n");
    printf("  Talker prefill (T=%d) : %.3f s\n", m.T_prefill, prefill_s);
    printf("  Loop (N=%d steps)     : %.3f s   talker_decode=%.3f, cp=%.3f, compose=%.3f, autres=%.3f\n", N, loop_s,
           t_decode, t_cp, t_compose, loop_s - t_decode - t_cp - t_compose);
    printf("  per-step talker       : %.1f ms\n", t_decode * 1000 / N);
    printf("  per-step CP (15 pass) : %.1f ms\n", t_cp * 1000 / N);
    // A ratio below 1 is faster than real time: 1.5 s of work for 24 frames, which are 2 s of
    // audio, gives 0.75.
    printf("  Total Talker+CP       : %.3f s -> RTF talker+cp side = %.3f\n", prefill_s + loop_s,
           (prefill_s + loop_s) / (N / 12.0));

    ydrela::tts::cp_free(cp);
    const bool wrote = yd_write_file(out_path, codes.data(), sizeof(int32_t) * codes.size());
    if (wrote)
        printf("codes_engine -> %s (%d frames * %d codebooks)\n", out_path, N, NCB);
    else
        fprintf(stderr, "codes_engine: write FAIL %s\n", out_path);
    llama_free(ctx);
    llama_model_free(model);
    return wrote ? 0 : 1;
}
