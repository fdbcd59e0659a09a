// Test helper: decodes a codes file (frame-major int32, 16 per frame) with Decoder::forward and
// writes the raw float32 samples, so that references can compare them without PCM16 rounding.
// usage: decoder_run <decoder.gguf> <codes.bin> <T> <out.f32> [cpu|sched]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoder.h"
#include "ggml-cpu.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <decoder.gguf> <codes.bin> <T> <out.f32> [cpu|sched]\n", argv[0]);
        return 1;
    }
    const int T = std::atoi(argv[3]);
    const bool sched = argc > 5 && std::string(argv[5]) == "sched";
    std::vector<int> frames(16 * (size_t)(T > 0 ? T : 0));
    FILE* f = std::fopen(argv[2], "rb");
    if (!f || std::fread(frames.data(), sizeof(int), frames.size(), f) != frames.size()) return 2;
    std::fclose(f);
    std::vector<int> codes(frames.size());
    for (int q = 0; q < 16; ++q)
        for (int t = 0; t < T; ++t) codes[(size_t)q * T + t] = frames[(size_t)t * 16 + q];
    ydrela::tts::Decoder dec;
    bool ok;
    if (sched) {
        setenv("YDTTS_DECODER_SCHED", "1", 1);
        dec.owns_backends = true;
        ok = dec.load_with_backends(argv[1], {ggml_backend_cpu_init()});
    } else {
        ok = dec.load(argv[1]);
    }
    if (!ok) {
        dec.unload();
        return 3;
    }
    std::vector<float> wav = dec.forward(codes, T);
    dec.unload();
    FILE* o = std::fopen(argv[4], "wb");
    if (!o) return 4;
    if (!wav.empty()) std::fwrite(wav.data(), sizeof(float), wav.size(), o);
    std::fclose(o);
    return (size_t)wav.size() == (size_t)1920 * (size_t)(T > 0 ? T : 0) ? 0 : 5;
}
