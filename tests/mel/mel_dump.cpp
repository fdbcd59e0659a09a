// Runs ydrela_mel::compute on a raw float32 waveform and writes the matrix as raw float32.
// usage: mel_dump <speaker|whisper> <basis.bin> <wave.f32> <out.f32>
// Prints the frame count on stdout; exit 1 when compute refuses the input.
#include <cstdio>
#include <cstring>

#include "ydrela_mel.h"
#include "yd_f32_table.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: mel_dump <speaker|whisper> <basis.bin> <wave.f32> <out.f32>\n");
        return 2;
    }
    const auto cfg = std::strcmp(argv[1], "whisper") == 0 ? ydrela_mel::config_whisper()
                                                           : ydrela_mel::config_qwen3_tts_speaker();
    std::vector<float> basis, wave;
    if (!ydrela_mel::load_mel_basis(argv[2], cfg, basis)) return 2;
    if (!yd_read_f32_all(argv[3], wave)) return 2;
    int F = -1;
    std::vector<float> mel = ydrela_mel::compute(wave, basis, cfg, F);
    std::printf("%d\n", F);
    if (mel.empty()) return 1;
    return yd_write_f32(argv[4], mel.data(), mel.size()) ? 0 : 2;
}
