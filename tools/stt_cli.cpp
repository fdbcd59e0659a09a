// stt_bench: loads the recognition engine once and transcribes a sequence of WAV files on it,
// as the application does (load once, transcribe many), one timing line per transcription.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "read_wav_pcm16.h"
#include "stt_engine.h"
#include "yd_env.h"

namespace {

const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

int main(int argc, char** argv) {
    // Result lines (stdout) and diagnostics (stderr) must interleave in write order.
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
    if (argc < 3) {
        fprintf(stderr, "usage: %s <model_dir> <audio1.wav> [audio2.wav ...] [-- htp|cpu]\n", argv[0]);
        fprintf(stderr, "  Si plusieurs audios passés, ils sont transcrits en séquence sur le même engine\n");
        fprintf(stderr, "  (reproduit le pattern d'usage in-app où l'engine est load-once N transcribes).\n");
        return 1;
    }

    SttEngineLoadCfg lcfg{};
    lcfg.model_dir = argv[1];
    lcfg.use_htp = true;
    lcfg.n_threads = 6;
    lcfg.max_tokens = 200;
    const char* language = "fr";
    std::vector<const char*> paths;
    for (int i = 2; i < argc; ++i) {
        const char* w = argv[i];
        if (!strcmp(w, "fr") || !strcmp(w, "en") || !strcmp(w, "auto"))
            language = w;
        else if (!strcmp(w, "cpu"))
            lcfg.use_htp = false;
        else if (!strcmp(w, "htp"))
            lcfg.use_htp = true;
        else if (!strcmp(w, "--"))
            continue;  // the separator the usage line shows, not a file
        else
            paths.push_back(w);
    }
    if (paths.empty()) {
        fprintf(stderr, "ERROR: au moins 1 audio requis\n");
        return 1;
    }

    SttEngine* engine = stt_engine_load(lcfg);
    if (!engine) {
        fprintf(stderr, "stt_engine_load FAIL\n");
        return 4;
    }
    int runs = yd_env_int("YDSTT_RUNS", 1);
    if (runs < 2) runs = 1;
    fprintf(stderr, "\n=== Sequence de %zu audios, %d runs/audio, lang=%s, %s ===\n", paths.size(), runs,
            language, lcfg.use_htp ? "NPU" : "CPU");

    for (size_t i = 0; i < paths.size(); ++i) {
        const char* path = paths[i];
        WavPcm16 wav;
        if (!read_wav_pcm16(path, "WAV mono 16-bit attendu (ch=%d bps=%d)\n", wav)) {
            fprintf(stderr, "skip %s (read fail)\n", path);
            continue;
        }
        if (wav.sample_rate != 16000) {
            fprintf(stderr, "skip %s (sr=%d)\n", path, wav.sample_rate);
            continue;
        }
        SttTranscribeCfg tcfg{};
        tcfg.pcm = wav.samples.get();
        tcfg.n_samples = (int32_t)wav.n_samples;
        tcfg.sample_rate = 16000;
        tcfg.language = language;
        tcfg.force_transcribe = true;
        tcfg.spare_flag = false;
        for (int run = 0; run < runs; ++run) {
            SttTranscribeResult r = stt_engine_transcribe(engine, tcfg);
            if (r.code != 0) {
                fprintf(stderr, "transcribe FAIL err=%d on %s\n", r.code, path);
                continue;
            }
            // The second figure repeats the file's position; it is not the number of files.
            printf("[%zu/%zu run=%d] %-30s : mel %3d enc %3d dec %4d (%2d tok) total %4d ms | text='%s'\n",
                   i + 1, i + 1, run, base_name(path), r.mel_ms, r.enc_ms, r.dec_ms, r.n_tokens, r.total_ms,
                   r.text.c_str());
        }
    }

    stt_engine_free(engine);
    return 0;
}
