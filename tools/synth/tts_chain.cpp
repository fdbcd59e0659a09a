// tts_chain: one text to one WAV file through the synthesis engine, settings from YDTTS_*.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tts_engine.h"
#include "yd_env.h"

namespace {

// Set: atof narrowed to float (so "" gives 0); unset: the default.
float env_float(const char* name, float def) {
    const char* v = getenv(name);
    return v ? (float)atof(v) : def;
}

void usage(const char* prog) {
    printf("usage: %s <talker_gguf> <dump_dir> <out.wav> [cpu|htp] [max_steps]\n", prog);
    printf("  Texte arbitraire :\n");
    printf("    YDTTS_VOCAB_GGUF=/path/qwen3.gguf YDTTS_TEXT=\"phrase libre\" %s ...\n", prog);
    printf("  Mode fixture (input_ids_full.bin) : aucune variable d'env requise.\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        usage(argv[0]);
        return 1;
    }
    // The slash is added here because the engine receives this string as its dump directory.
    std::string dump_dir = argv[2];
    if (dump_dir.empty() || dump_dir.back() != '/') dump_dir += '/';

    bool use_htp = false;
    int max_frames = 256;
    if (argc > 4) {
        // Only the exact word "htp" selects the accelerator; any other word leaves the CPU
        // setting.
        use_htp = strcmp(argv[4], "htp") == 0;
        if (argc > 5) {
            // A limit that is not a whole number >= 1 would run no frame and report a meaningless
            // real-time factor: refuse it.
            char* end = nullptr;
            // strtol sets errno on overflow but does not clear it on success, so an old ERANGE
            // would reject a good number.
            errno = 0;
            const long v = strtol(argv[5], &end, 10);
            // The first test catches text without digits, the second trailing characters: "12x"
            // stops at the x and is refused. The INT_MAX bound protects the narrowing below.
            if (end == argv[5] || *end != '\0' || errno == ERANGE || v < 1 || v > INT_MAX) {
                fprintf(stderr, "tts_chain: max_steps invalide '%s' (entier >= 1 attendu)\n", argv[5]);
                return 1;
            }
            max_frames = (int)v;
        }
    }

    const char* text = getenv("YDTTS_TEXT");
    const char* vocab = getenv("YDTTS_VOCAB_GGUF");
    // Both variables are required, and the check comes before the costly engine load.
    if (!text || !vocab) {
        fprintf(stderr, "tts_chain: mode fixture (input_ids_full.bin) demandé mais non implémenté\n");
        fprintf(stderr, "  -> poser YDTTS_TEXT et YDTTS_VOCAB_GGUF pour utiliser le pipeline live.\n");
        fprintf(stderr, "  (Le mode fixture a été déporté en branche fixture pour test_engine séparé.)\n");
        return 2;
    }

    TtsEngineLoadCfg lc;
    lc.talker_gguf = argv[1];
    lc.vocab_gguf = vocab;
    // Points into the local string, which must not be changed or destroyed while the load call
    // uses it.
    lc.dump_dir = dump_dir.c_str();
    lc.use_htp = use_htp;
    lc.n_threads = yd_env_int("YDTTS_THREADS", 6);
    lc.cp_cache = yd_env_on("YDTTS_CP_CACHE", true);
    // This and the mel basis path are null when their variables are unset.
    lc.speaker_encoder_gguf = getenv("YDTTS_SPK_GGUF");
    lc.mel_basis_path = getenv("YDTTS_MEL_BASIS");
    TtsEngine* engine = tts_engine_load(lc);
    if (!engine) {
        fprintf(stderr, "tts_engine_load FAIL\n");
        return 3;
    }

    // Stays empty without a reference recording. It is declared at this level because the request
    // below points into its storage.
    std::vector<float> xvec;
    const char* ref_wav = getenv("YDTTS_REF_WAV");
    if (ref_wav) {
        timespec t0, t1;
        // The monotonic clock keeps the measured time unaffected by changes to the system time.
        clock_gettime(CLOCK_MONOTONIC, &t0);
        xvec = tts_engine_encode_speaker_wav(engine, ref_wav);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        // A failed encoding is reported but does not stop the run: the vector stays empty and the
        // request goes out without an override.
        if (xvec.empty()) {
            fprintf(stderr, "tts_chain: YDTTS_REF_WAV=%s FAIL (encoder missing or read FAIL)\n", ref_wav);
        } else {
            // The nanosecond difference may be negative and still add up: from 10 s + 900000000 ns
            // to 12 s + 100000000 ns is 2 - 0.8 = 1.2 s.
            double dt = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) * 1e-9;
            fprintf(stderr, "tts_chain: YDTTS_REF_WAV=%s -> x_vector[%zu] in %.3fs\n", ref_wav, xvec.size(), dt);
        }
    }

    TtsSynthesizeCfg sc;
    sc.text = text;
    sc.out_wav = argv[3];
    sc.max_frames = max_frames;
    sc.seed = yd_env_int("YDTTS_SEED", 42);
    // An empty vector becomes an explicit null with length 0.
    sc.xvector_override = xvec.empty() ? nullptr : xvec.data();
    sc.xvector_len = (int32_t)xvec.size();
    // The cp_ settings and the talker settings come from separate variables, so changing one group
    // leaves the other at its defaults.
    sc.cp_temperature = env_float("YDTTS_CP_TEMP", 0.9f);
    sc.cp_top_k = yd_env_int("YDTTS_CP_TOPK", 50);
    sc.cp_top_p = env_float("YDTTS_CP_TOPP", 0.95f);
    sc.cp_repetition_penalty = env_float("YDTTS_CP_REPP", 1.1f);
    sc.talker_temperature = env_float("YDTTS_TEMP", 0.9f);
    sc.talker_top_k = yd_env_int("YDTTS_TOPK", 50);
    sc.talker_top_p = env_float("YDTTS_TOPP", 0.95f);
    sc.talker_repetition_penalty = env_float("YDTTS_REPP", 1.1f);
    TtsSynthesizeResult r = tts_engine_synthesize(engine, sc);
    // On failure the engine is freed here and no timing lines are printed.
    if (r.status != 0) {
        fprintf(stderr, "tts_engine_synthesize FAIL err=%d\n", r.status);
        tts_engine_free(engine);
        return 4;
    }

    // No frame (end of speech on the prefill): no audio to divide by, the ratios print as 0.
    const double nf = (double)r.n_frames;
    // RTF below 1 means faster than playback: 2 s of work for 4 s of audio prints 0.50.
    printf("=== TTS : N=%d frames (audio %.2fs) en %.3fs (RTF %.2f) ===\n", r.n_frames, r.audio_s, r.total_s,
           r.audio_s > 0 ? r.total_s / r.audio_s : 0.0);
    printf("  prefill %.3fs | talker_loop %.3fs | cp_loop %.3fs | decoder %.3fs\n", r.prefill_s, r.talker_s, r.cp_s,
           r.decoder_s);
    // Seconds become milliseconds per frame: a talker time of 1.5 s over 50 frames prints 30.0 ms.
    printf("  per-frame talker=%.1fms cp=%.1fms\n", nf > 0 ? r.talker_s * 1000.0 / nf : 0.0,
           nf > 0 ? r.cp_s * 1000.0 / nf : 0.0);
    // Printed only when the engine reports a positive time to the first chunk.
    if (r.ttfb_s > 0) printf("  STREAMING : TTFB=%.3fs (premier chunk audio prêt) | %d chunks\n", r.ttfb_s, r.n_chunks);
    printf("WAV -> %s\n", argv[3]);
    tts_engine_free(engine);
    return 0;
}
