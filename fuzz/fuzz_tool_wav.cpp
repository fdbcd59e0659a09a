// The recognition tools' 16-bit PCM WAV reader.
#include "fuzz_file.h"
#include "read_wav_pcm16.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz_write_file(data, size, "input.wav");
    WavPcm16 wav;
    if (read_wav_pcm16(path.c_str(), "wav: %d channels, %d bits\n", wav)) {
        // the returned buffer must hold n_samples values (the tail past the file is zero-filled,
        // so it is only touched at its ends: a declared gigabyte is not walked through)
        volatile int sum = wav.samples[0] + wav.samples[wav.n_samples - 1];
        (void)sum;
    }
    return 0;
}
