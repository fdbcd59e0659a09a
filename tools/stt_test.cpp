// mel_vad_probe: the recognition side's two audio front-ends on one recording, without the
// recogniser: Whisper log-mel shape and statistics, then the RMS detector over 100 ms blocks.
// Every line goes to stderr.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "read_wav_pcm16.h"
#include "stt_engine.h"
#include "yd_env.h"
#include "yd_file.h"
#include "ydrela_mel.h"

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
    if (argc < 3) {
        fprintf(stderr, "usage: %s <mel_filters.bin> <audio16k_mono.wav>\n", argv[0]);
        return 1;
    }

    const ydrela_mel::MelConfig cfg = ydrela_mel::config_whisper();
    std::vector<float> basis;
    if (!ydrela_mel::load_mel_basis(argv[1], cfg, basis)) return 2;
    fprintf(stderr, "mel_basis Whisper [%d, %d] OK (%zu f32)\n", cfg.n_mels, cfg.n_fft / 2 + 1, basis.size());

    WavPcm16 wav;
    if (!read_wav_pcm16(argv[2], "WAV mono 16-bit attendu (got ch=%d bps=%d)\n", wav)) return 3;
    const size_t n = wav.n_samples;
    fprintf(stderr, "wav : %zu samples @ %d Hz = %.2f s\n", n, wav.sample_rate, (double)n / wav.sample_rate);
    if (wav.sample_rate != 16000)
        fprintf(stderr, "WARNING: sr=%d != 16000 (resample externe requis)\n", wav.sample_rate);

    // With a fixed frame count the mel only ever looks at the first hop x frames samples (30 s),
    // so a huge recording is not converted whole.
    size_t n_wave = n;
    if (cfg.n_frames >= 1 && n_wave > (size_t)cfg.hop_length * (size_t)cfg.n_frames)
        n_wave = (size_t)cfg.hop_length * (size_t)cfg.n_frames;
    std::vector<float> wave(n_wave);
    for (size_t i = 0; i < n_wave; ++i) wave[i] = wav.samples[i] * (1.0f / 32768.0f);
    int n_frames = 0;
    std::vector<float> mel = ydrela_mel::compute(wave, basis, cfg, n_frames);
    std::vector<float>().swap(wave);
    fprintf(stderr, "mel computed : [%d mels, %d frames] = %zu f32 (cible 80 x 3000 Whisper)\n",
            cfg.n_mels, n_frames, mel.size());

    float mn = 1e9f, mx = -1e9f;
    double sum = 0.0;
    for (float v : mel) {
        if (v < mn) mn = v;
        if (v > mx) mx = v;
        sum += v;
    }
    const float mean = (float)(sum / (double)mel.size());
    fprintf(stderr, "mel stats : min=%.4f  max=%.4f  mean=%.4f\n", mn, mx, mean);
    fprintf(stderr, "(plage Whisper attendue ~[-1.0, 0.5])\n");
    fprintf(stderr, "\n=== VAD RMS test (frame=1600=100ms, seuil=150) ===\n");

    const int block = 1600;
    SttVadState* vad = stt_vad_new(16000, block, 150, 3, 8);
    const size_t n_blocks = n / block;
    int n_speech = 0, n_end = 0;
    for (size_t k = 0; k < n_blocks; ++k) {
        stt_vad_push(vad, wav.samples.get() + k * block, block);
        if (stt_vad_is_speech(vad)) ++n_speech;
        if (stt_vad_is_end_of_speech(vad)) ++n_end;
    }
    fprintf(stderr, "VAD : %d frames de parole / %zu total, %d end-of-speech\n", n_speech, n_blocks, n_end);
    stt_vad_free(vad);

    if (const char* dump = yd_env_str("YDSTT_DUMP_MEL")) {
        // Whole or not at all: a dump that could not be written leaves no file and fails the run.
        if (!yd_write_file(dump, mel.data(), sizeof(float) * mel.size())) {
            fprintf(stderr, "mel dump FAIL -> %s\n", dump);
            return 4;
        }
        fprintf(stderr, "mel dumped -> %s\n", dump);
    }
    return 0;
}
