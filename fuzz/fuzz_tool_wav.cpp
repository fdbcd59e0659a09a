// The recognition tools' 16-bit PCM WAV reader.
#include "fuzz_file.h"
#include "read_wav_pcm16.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz_write_file(data, size, "input.wav");
    WavPcm16 wav;
    if (read_wav_pcm16(path.c_str(), "wav: %d channels, %d bits\n", wav)) {
        // every returned sample must be readable
        volatile int sum = 0;
        for (size_t i = 0; i < wav.n_samples; ++i) sum += wav.samples[i];
    }
    return 0;
}
