// The speaker reference WAV, read and encoded by a small fixture encoder.
#include "fuzz_file.h"
#include "speaker_encoder.h"

namespace {
SpeakerEncoder* encoder() {
    static SpeakerEncoder* enc = speaker_encoder_load(fuzz_fixture("speaker-v2/enc.gguf").c_str(),
                                                      fuzz_fixture("speaker-v2/mel_basis.bin").c_str());
    return enc;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_ggml();
    fuzz_one_thread();
    if (!encoder()) std::abort();  // no fixture, nothing to fuzz
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz_write_file(data, size, "reference.wav");
    speaker_encoder_encode_wav(encoder(), path.c_str());
    return 0;
}
