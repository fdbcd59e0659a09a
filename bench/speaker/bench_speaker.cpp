// Encode time of the speaker encoder: 3 s, 15 s and 16 s references (281, 1406 and 1500 mel frames)
// at 2, 4 and 6 threads.
// usage: bench_speaker <enc.gguf> <mel_basis.bin> <speech_24k.f32> [runs] [threads]
// (threads: one count instead of 2, 4 and 6)
// Prints, per case, the whole encoding (mel + forward) and the mel alone, best and mean.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "speaker_encoder.h"
#include "yd_clock.h"
#include "yd_f32_table.h"
#include "ydrela_mel.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <enc.gguf> <mel_basis.bin> <speech_24k.f32> [runs] [threads]\n", argv[0]);
        return 1;
    }
    const int runs = argc > 4 ? std::atoi(argv[4]) : 5;
    std::vector<int> thread_counts = {2, 4, 6};
    if (argc > 5) thread_counts = {std::atoi(argv[5])};
    SpeakerEncoder* enc = speaker_encoder_load(argv[1], argv[2]);
    std::vector<float> speech;
    if (!enc || !yd_read_f32_all(argv[3], speech) || speech.empty()) return 2;
    for (int seconds : {3, 15, 16}) {
        std::vector<float> wave(24000 * (size_t)seconds);
        for (size_t i = 0; i < wave.size(); ++i) wave[i] = speech[i % speech.size()];
        int T = 0;
        double mel_best = 1e30;
        for (int r = 0; r < runs; ++r) {
            const double t0 = yd_now_s();
            ydrela_mel::compute(wave, enc->mel_basis, ydrela_mel::config_qwen3_tts_speaker(), T);
            const double dt = yd_now_s() - t0;
            mel_best = dt < mel_best ? dt : mel_best;
        }
        for (int threads : thread_counts) {
            enc->n_threads = threads;
            speaker_encoder_encode_waveform(enc, wave);  // warm-up
            double best = 1e30, sum = 0;
            for (int r = 0; r < runs; ++r) {
                const double t0 = yd_now_s();
                const std::vector<float> v = speaker_encoder_encode_waveform(enc, wave);
                const double dt = yd_now_s() - t0;
                if (v.size() != 1024) return 3;
                best = dt < best ? dt : best;
                sum += dt;
            }
            std::printf("%2d s (T=%d) threads=%d: encode best %.1f ms mean %.1f ms; mel %.1f ms; forward best %.1f ms\n",
                        seconds, T, threads, best * 1e3, sum / runs * 1e3, mel_best * 1e3, (best - mel_best) * 1e3);
        }
    }
    speaker_encoder_free(enc);
    return 0;
}
