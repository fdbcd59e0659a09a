// ydrela_decoder_morrab: decodes one codes file (16 little-endian int32 per frame, frame after
// frame) into a 24 kHz PCM16 mono WAV with the speech-token decoder, on the CPU.
// Exit 0 means the WAV is complete; every other exit leaves no WAV behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "decoder.h"
#include "yd_wav.h"

namespace {
constexpr int N_CODEBOOKS = 16;
constexpr int CODEBOOK_ROWS = 2048;
}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <decoder.gguf> <codes.bin> <T> <out.wav>\n", argv[0]);
        return 1;
    }
    const char* gguf_path = argv[1];
    const char* codes_path = argv[2];
    const int T = std::atoi(argv[3]);
    const char* wav_path = argv[4];

    FILE* f = std::fopen(codes_path, "rb");
    if (!f || std::fseek(f, 0, SEEK_END) != 0) {
        std::fprintf(stderr, "open %s FAIL\n", codes_path);
        if (f) std::fclose(f);
        return 2;
    }
    const long size = std::ftell(f);
    // No file has a negative size: say why, instead of printing the wrapped expected size.
    if (T < 0) {
        std::fprintf(stderr, "invalid T=%d: the frame count cannot be negative\n", T);
        std::fclose(f);
        return 3;
    }
    const int64_t expected = (int64_t)T * 64;
    if (size < 0 || (int64_t)size != expected) {
        std::fprintf(stderr, "codes size mismatch: got %zu bytes, expected %zu (T=%d)\n", (size_t)size, (size_t)expected, T);
        std::fclose(f);
        return 3;
    }
    std::vector<int32_t> frames((size_t)N_CODEBOOKS * (size_t)T);
    std::fseek(f, 0, SEEK_SET);
    const size_t got = frames.empty() ? 0 : std::fread(frames.data(), sizeof(int32_t), frames.size(), f);
    std::fclose(f);
    if (got != frames.size()) {
        std::fprintf(stderr, "open %s FAIL\n", codes_path);
        return 2;
    }
    // A code without a codebook row would make the decoder read outside its tables: refuse the file.
    for (int t = 0; t < T; ++t)
        for (int q = 0; q < N_CODEBOOKS; ++q) {
            const int32_t c = frames[(size_t)t * N_CODEBOOKS + q];
            if (c < 0 || c >= CODEBOOK_ROWS) {
                std::fprintf(stderr, "codes out of range: frame %d codebook %d code %d (0..%d)\n", t, q, (int)c, CODEBOOK_ROWS - 1);
                return 6;
            }
        }
    std::vector<int> matrix((size_t)N_CODEBOOKS * (size_t)T);
    for (int q = 0; q < N_CODEBOOKS; ++q)
        for (int t = 0; t < T; ++t) matrix[(size_t)q * T + t] = frames[(size_t)t * N_CODEBOOKS + q];

    ydrela::tts::Decoder dec;
    if (!dec.load(gguf_path)) {
        std::fprintf(stderr, "decoder.load(%s) FAIL\n", gguf_path);
        dec.unload();
        return 4;
    }
    const std::vector<float> samples = dec.forward(matrix, T);
    const size_t want = (size_t)dec.cfg.total_upsample * (size_t)T;
    // A failed decode must not become a valid-looking (header-only) WAV with exit 0.
    if (samples.size() != want) {
        std::fprintf(stderr, "decoder.forward FAIL: T=%d -> %zu samples, expected %zu\n", T, samples.size(), want);
        dec.unload();
        return 7;
    }
    if (!write_wav_pcm16_mono(wav_path, samples.data(), samples.size(), 24000)) {
        std::fprintf(stderr, "write WAV %s FAIL\n", wav_path);
        dec.unload();
        return 5;
    }
    dec.unload();
    std::fprintf(stderr, "ydrela_decoder_morrab OK: T=%d -> %zu samples -> %s\n", T, samples.size(), wav_path);
    return 0;
}
