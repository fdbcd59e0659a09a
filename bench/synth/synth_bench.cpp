// synth_bench <model_root> <threads> <stream_chunk> [f32|f16] [reps] [modes]
// The whole synthesis at real sizes: one engine load, then tts_engine_synthesize on three French
// texts (about 2, 6 and 12 s of speech). Modes, comma-separated (default "oneshot,stream,first"):
//   oneshot  one pass (YDTTS_STREAM_CHUNK=0)
//   stream   streaming in chunks of <stream_chunk> frames
//   first    time to first audio at chunks of 1 and 2 frames: each request stops after its first
//            chunk, which is all that first audio depends on (a whole request at a chunk of one
//            frame would re-decode its prefix 150 times)
// Before any of them, the very first request after the load ("cold": the shortest text at a
// chunk of one frame, stopped after it) shows what a first call still pays that a later one
// does not; then one short request warms the engine up for the others.
// The talker's weights are random, so it never chooses end of speech by itself: each text's frame
// limit (25, 75, 150 frames) fixes its length, and a request that stops before it is reported as
// such. "f16" keeps the code predictor's weights in half precision (YDTTS_CP_KEEP_F16=1). One line
// per request on standard output ("run ..."), then one line with the load time and the peak
// resident memory ("proc ..."); the engine's own lines go to standard error. Each "run" line
// carries the request's minor page faults.
// Environment: SYNTH_TEXTS (how many of the three texts, shortest first; 3), SYNTH_WAV_DIR (keep
// every request's WAV there as <mode>_c<chunk>_f<frames>_r<rep>.wav, to compare builds with cmp).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tts_engine.h"
#include "yd_clock.h"
#include "yd_rss.h"

namespace {

struct Case {
    int frames;
    const char* text;
};

const Case kCases[] = {
    {25, "Bonjour, je suis ravi de vous voir."},
    {75, "Le train de huit heures partira avec un léger retard ce matin, merci de patienter "
         "quelques minutes sur le quai."},
    {150, "Mesdames et messieurs, bienvenue à bord de ce vol à destination de Montréal. Nous vous "
          "prions d'attacher votre ceinture, de redresser le dossier de votre siège et de ranger "
          "vos bagages sous le siège devant vous avant le décollage."},
};

constexpr double kFrameS = 1920.0 / 24000.0;  // 12.5 frames per second of audio

// Minor page faults of the process so far: a first call that touches memory a later one finds
// ready shows here, whatever the load of the machine does to the clock.
long minor_faults() {
    rusage u{};
    return getrusage(RUSAGE_SELF, &u) == 0 ? u.ru_minflt : 0;
}


TtsSynthesizeCfg request(const Case& c, const char* wav, int frames) {
    TtsSynthesizeCfg r;
    r.text = c.text;
    r.out_wav = wav;
    r.max_frames = frames;
    r.seed = 1234;
    // Sampled like an application's request: top-k keeps any one token from running nine times.
    r.talker_temperature = 0.9f;
    r.talker_top_k = 50;
    r.talker_repetition_penalty = 1.05f;
    r.cp_temperature = 0.9f;
    r.cp_top_k = 50;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: synth_bench <model_root> <threads> <stream_chunk> [f32|f16] [reps] [modes]\n");
        return 2;
    }
    const std::string root = argv[1];
    const int threads = std::atoi(argv[2]), chunk = std::atoi(argv[3]);
    const bool f16 = argc > 4 && std::strcmp(argv[4], "f16") == 0;
    const int reps = argc > 5 ? std::max(1, std::atoi(argv[5])) : 1;
    const std::string modes = std::string(",") + (argc > 6 ? argv[6] : "oneshot,stream,first") + ",";
    auto wants = [&](const char* m) { return modes.find(std::string(",") + m + ",") != std::string::npos; };
    if (threads < 1 || chunk < 1) {
        std::fprintf(stderr, "synth_bench: threads and stream_chunk must be positive\n");
        return 2;
    }
    setenv("YDTTS_CP_KEEP_F16", f16 ? "1" : "0", 1);

    const std::string talker = root + "/talker.gguf", vocab = root + "/vocab.gguf", dir = root + "/model";
    const std::string spk = dir + "/speaker_encoder.gguf", mel = dir + "/mel_basis_qwen3tts.bin";
    TtsEngineLoadCfg lc;
    lc.talker_gguf = talker.c_str();
    lc.vocab_gguf = vocab.c_str();
    lc.dump_dir = dir.c_str();
    lc.n_threads = threads;
    lc.cp_cache = true;
    lc.speaker_encoder_gguf = spk.c_str();
    lc.mel_basis_path = mel.c_str();
    const double t0 = yd_now_s();
    TtsEngine* e = tts_engine_load(lc);
    const double load_s = yd_now_s() - t0;
    if (!e) {
        std::fprintf(stderr, "synth_bench: load FAIL\n");
        return 1;
    }
    const double rss_load = yd_status_mib("VmRSS"), anon_load = yd_status_mib("RssAnon"), file_load = yd_status_mib("RssFile");
    YdRssPeak peak;
    peak.start();
    char wav[64];
    std::snprintf(wav, sizeof wav, "/tmp/synth_bench_%d.wav", (int)getpid());
    const char* wav_dir = std::getenv("SYNTH_WAV_DIR");
    const int n_texts = std::getenv("SYNTH_TEXTS") ? std::max(1, std::min(3, std::atoi(std::getenv("SYNTH_TEXTS")))) : 3;
    auto keep_wav = [&](const char* mode, int chunk_frames, int frames, int rep) {
        if (!wav_dir) return;
        char dst[512];
        std::snprintf(dst, sizeof dst, "%s/%s_c%d_f%d_r%d.wav", wav_dir, mode, chunk_frames, frames, rep);
        std::rename(wav, dst);
    };

    struct Pass {
        const char* mode;
        int chunk;
    };
    std::vector<Pass> passes;
    if (wants("oneshot")) passes.push_back({"oneshot", 0});
    if (wants("first")) {
        passes.push_back({"first", 1});
        passes.push_back({"first", 2});
    }
    if (wants("stream")) passes.push_back({"stream", chunk});
    int failures = 0;
    auto one = [&](const Pass& pass, const Case& c, int r) {
        // "first" and "cold" stop after the first chunk
        const bool streaming = pass.chunk > 0,
                   first_only = std::strcmp(pass.mode, "oneshot") != 0 && std::strcmp(pass.mode, "stream") != 0;
        setenv("YDTTS_STREAM_CHUNK", std::to_string(pass.chunk).c_str(), 1);
        const int limit = first_only ? pass.chunk : c.frames;
        // What the engine does before its prefill clock starts: tokens and prompt rows.
        const double p0 = yd_now_s();
        const std::vector<int32_t> tok = ydrela::tts::yd_tok_encode_tts_prompt(e->tok, c.text);
        std::vector<float> rows;
        tts_engine_prefill_rows(*e, tok, rows);
        const double prompt_s = yd_now_s() - p0;

        const long f0 = minor_faults();
        peak.reset();
        const double w0 = yd_now_s();
        const TtsSynthesizeResult res = tts_engine_synthesize(e, request(c, wav, limit));
        const double wall_s = yd_now_s() - w0;
        const long faults = minor_faults() - f0;
        const double audio_s = res.n_frames * kFrameS;
        const int n = res.n_frames > 0 ? res.n_frames : 1;
        const bool full = res.status == TTS_OK && res.n_frames == limit;
        if (!full) ++failures;
        // The decoder works beside the frame loop, so the stage times overlap: the request's
        // compute time is its wall time (prompt rows and WAV writing included).
        const double talker_s = res.talker_s;
        const double compute_s = wall_s;
        std::printf("run mode=%s threads=%d cp=%s chunk=%d rep=%d status=%d frames=%d limit=%d text_frames=%d "
                    "prompt_rows=%zu audio_s=%.3f wall_s=%.3f total_s=%.3f compute_s=%.3f prompt_s=%.4f "
                    "prefill_s=%.4f talker_ms_frame=%.2f cp_ms_frame=%.2f decoder_s=%.3f "
                    "decoder_ms_frame=%.2f ttfb_s=%.4f first_audio_s=%.4f chunks=%d decoded_frames=%ld "
                    "compute_audio=%.3f minor_faults=%ld peak_anon_mib=%.0f peak_file_mib=%.0f%s\n",
                    pass.mode, threads, f16 ? "f16" : "f32", pass.chunk, r, res.status, res.n_frames, limit,
                    c.frames, tok.size() + 3, audio_s, wall_s, res.total_s, compute_s, prompt_s,
                    res.prefill_s, 1e3 * talker_s / n, 1e3 * res.cp_s / n, res.decoder_s,
                    1e3 * res.decoder_s / n, res.ttfb_s, streaming ? prompt_s + res.ttfb_s : 0.0,
                    res.n_chunks, (long)res.n_frames,
                    audio_s > 0 ? compute_s / audio_s : 0.0, faults, peak.anon.load(), peak.file.load(),
                    full ? "" : " STOPPED_EARLY");
        std::fflush(stdout);
        keep_wav(pass.mode, pass.chunk, c.frames, r);
    };
    one({"cold", 1}, kCases[0], 0);
    // One short request next: the first touch of the weights is not a request's cost.
    setenv("YDTTS_STREAM_CHUNK", "0", 1);
    tts_engine_synthesize(e, request(kCases[0], wav, 4));
    for (const Pass& pass : passes)
        for (int t = 0; t < n_texts; ++t)
            for (int r = 0; r < reps; ++r) one(pass, kCases[t], r);
    std::printf("proc threads=%d cp=%s load_s=%.3f rss_after_load_mib=%.0f anon_after_load_mib=%.0f "
                "file_after_load_mib=%.0f peak_rss_mib=%.0f\n",
                threads, f16 ? "f16" : "f32", load_s, rss_load, anon_load, file_load, yd_status_mib("VmHWM"));
    std::remove(wav);
    tts_engine_free(e);
    return failures ? 1 : 0;
}
