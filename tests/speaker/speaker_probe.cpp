// Test driver: encodes a raw float32 24 kHz waveform, optionally writing the mel matrix the encoder saw.
// usage: speaker_probe <enc.gguf> <mel_basis.bin> <wave.f32> <out_xvector.bin> [<out_mel.bin>]
// exit: 0 written, 1 usage, 2 no encoder, 3 empty x-vector, 4 unreadable input.
#include <cstdio>
#include <vector>

#include "speaker_encoder.h"
#include "yd_f32_table.h"
#include "ydrela_mel.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <enc.gguf> <mel_basis.bin> <wave.f32> <out_xvector.bin> [<out_mel.bin>]\n", argv[0]);
        return 1;
    }
    SpeakerEncoder* enc = speaker_encoder_load(argv[1], argv[2]);
    if (!enc) return 2;
    std::vector<float> wave;
    if (!yd_read_f32_all(argv[3], wave)) {
        speaker_encoder_free(enc);
        return 4;
    }
    if (argc > 5) {
        int T = 0;
        std::vector<float> mel = ydrela_mel::compute(wave, enc->mel_basis, ydrela_mel::config_qwen3_tts_speaker(), T);
        yd_write_f32(argv[5], mel.data(), mel.size());
    }
    std::vector<float> v = speaker_encoder_encode_waveform(enc, wave);
    speaker_encoder_free(enc);
    if (v.empty()) return 3;
    return yd_write_f32(argv[4], v.data(), v.size()) ? 0 : 4;
}
