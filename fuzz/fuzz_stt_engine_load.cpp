// The recognition engine's load on a fixture model folder whose "vocab.json" is the fuzzed input;
// an engine that loads also transcribes a short tone, so the vocabulary is used as well as read.
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "fuzz_file.h"
#include "stt_engine.h"

namespace {
std::string model_dir() {
    static std::string dir;
    if (dir.empty()) {
        dir = fuzz_work_dir() + "/whisper";
        std::system(("mkdir -p '" + dir + "'").c_str());
        for (const char* f : {"HfWhisperEncoder.onnx", "HfWhisperDecoder.onnx", "mel_filters.bin"}) {
            const std::string src = fuzz_fixture((std::string("whisper-v3/base/") + f).c_str());
            const std::string dst = dir + "/" + f;
            unlink(dst.c_str());
            if (symlink(src.c_str(), dst.c_str()) != 0) std::abort();
        }
    }
    return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string dir = model_dir();
    FILE* f = std::fopen((dir + "/vocab.json").c_str(), "wb");
    if (!f) std::abort();
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    SttEngineLoadCfg cfg;
    cfg.model_dir = dir.c_str();
    cfg.n_threads = 1;
    SttEngine* e = stt_engine_load(cfg);
    if (!e) return 0;
    std::vector<int16_t> pcm(8000);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = (int16_t)(3000 * std::sin(0.07 * (double)i));
    SttTranscribeCfg tc;
    tc.pcm = pcm.data();
    tc.n_samples = (int32_t)pcm.size();
    tc.language = "en";
    stt_engine_transcribe(e, tc);
    stt_engine_free(e);
    return 0;
}
