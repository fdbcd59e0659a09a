// tts_engine_calls: one engine, three fixed requests, one free; exercises repeated requests.
#include <cstdio>
#include <string>

#include "tts_engine.h"

namespace {

TtsEngine* g_engine = nullptr;
const char* g_out_dir = nullptr;

// Runs one request on the shared engine and returns its status. main must have set g_engine and
// g_out_dir first.
int synth_call(const char* text, const char* file_name) {
    // The request holds a bare pointer into this string, so it has to stay in scope until the
    // synthesis call returns.
    std::string path = std::string(g_out_dir) + "/" + file_name;
    TtsSynthesizeCfg c;
    c.text = text;
    c.out_wav = path.c_str();
    c.max_frames = 256;
    // With a fixed seed and fixed sampling values, the first two calls in main differ only in
    // their output file.
    c.seed = 42;
    c.xvector_override = nullptr;
    c.xvector_len = 0;
    c.cp_temperature = 0.9f;
    c.cp_top_k = 50;
    c.cp_top_p = 1.0f;
    c.cp_repetition_penalty = 1.05f;
    c.talker_temperature = 0.9f;
    c.talker_top_k = 50;
    c.talker_top_p = 1.0f;
    c.talker_repetition_penalty = 1.05f;
    TtsSynthesizeResult r = tts_engine_synthesize(g_engine, c);
    // RTF is processing time over audio time: 2 s spent on 4 s of audio prints 0.50. A request
    // without audio prints 0.
    printf("[%s] err=%d frames=%d audio=%.2fs total=%.2fs RTF=%.2f\n", file_name, r.status, r.n_frames, r.audio_s,
           r.total_s, r.audio_s > 0 ? r.total_s / r.audio_s : 0.0);
    return r.status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        printf("usage: %s <talker_gguf> <vocab_gguf> <dump_dir> <out_dir>\n", argv[0]);
        return 1;
    }
    TtsEngineLoadCfg lc;
    lc.talker_gguf = argv[1];
    lc.vocab_gguf = argv[2];
    lc.dump_dir = argv[3];
    lc.use_htp = false;
    lc.n_threads = 6;
    lc.cp_cache = true;
    lc.speaker_encoder_gguf = nullptr;
    lc.mel_basis_path = nullptr;
    g_engine = tts_engine_load(lc);
    if (!g_engine) return 2;
    g_out_dir = argv[4];

    // Every request runs, whatever the earlier ones returned.
    const int e1 = synth_call("Bonjour je m'appelle Ydrela", "out_call1.wav");
    const int e2 = synth_call("Bonjour je m'appelle Ydrela", "out_call2.wav");
    const int e3 = synth_call("Bonsoir, comment tu te sens ce soir ?", "out_call3.wav");
    tts_engine_free(g_engine);
    // Any failed request turns the exit code into 3; the per-request lines tell which one it was.
    return (e1 != 0 || e2 != 0 || e3 != 0) ? 3 : 0;
}
