// The speaker-encoder GGUF; a model that loads also encodes one second of a tone.
#include <cmath>

#include "fuzz_file.h"
#include "speaker_encoder.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_ggml();
    fuzz_one_thread();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz_write_file(data, size, "speaker.gguf");
    SpeakerEncoder* enc = speaker_encoder_load(path.c_str(), fuzz_fixture("speaker-v2/mel_basis.bin").c_str());
    if (enc) {
        std::vector<float> wave(24000);
        for (size_t i = 0; i < wave.size(); ++i) wave[i] = 0.3f * std::sin(0.05f * (float)i);
        speaker_encoder_encode_waveform(enc, wave);
        speaker_encoder_free(enc);
    }
    return 0;
}
