// Time per ydrela_mel::compute call: Whisper preset on 30 s, speaker preset on 15 s.
// usage: bench_mel <runs>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "yd_clock.h"
#include "ydrela_mel.h"

// Times ydrela_mel::compute on seeded noise. main picks two presets with their clip lengths; run
// builds the wave and a constant filter basis, makes one untimed call, then prints the best and
// mean of the timed ones.
static void run(const char* name, const ydrela_mel::MelConfig& cfg, size_t n_samples, int runs) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> wave(n_samples);
    for (float& v : wave) v = u(rng);
    // One weight per mel band and spectrum bin: a real FFT of n_fft points has n_fft / 2 + 1 bins,
    // so 400 would give 201.
    std::vector<float> basis((size_t)cfg.n_mels * (cfg.n_fft / 2 + 1), 0.01f);
    int F = 0;
    ydrela_mel::compute(wave, basis, cfg, F);  // warm-up
    double best = 1e30, sum = 0;
    for (int r = 0; r < runs; ++r) {
        const double t0 = yd_now_s();
        ydrela_mel::compute(wave, basis, cfg, F);
        const double dt = yd_now_s() - t0;
        best = dt < best ? dt : best;
        sum += dt;
    }
    std::printf("%s: %d frames, best %.1f ms, mean %.1f ms over %d runs\n", name, F, best * 1e3, sum / runs * 1e3, runs);
}

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    run("whisper 30 s", ydrela_mel::config_whisper(), 16000 * 30, runs);
    run("speaker 15 s", ydrela_mel::config_qwen3_tts_speaker(), 24000 * 15, runs);
    return 0;
}
