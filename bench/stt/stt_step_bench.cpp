// Engine time per decoder step outside Session::Run, against the run itself.
//
//   stt_step_bench <model_dir> [n_threads] [repeats]
//
// The model must keep decoding for the whole 199 steps on a tone with language "es" (the
// Whisper-small-shaped pair of tests/fixtures/gen_whisper.py does). Side by side in one process:
//   engine  stt_engine_transcribe, whose dec_ms covers set-up and 199 steps;
//   replica the same decoding loop written out here, timing Session::Run apart from the greedy
//           scan and the copy of every present cache back into its self cache.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stt_engine.h"
#include "stt_bench_inputs.h"
#include "yd_clock.h"

namespace {

// The least disturbed repeat: the machine is shared, so the minimum is the steadiest figure.
double best_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <model_dir> [n_threads] [repeats]\n", argv[0]);
        return 2;
    }
    const int n_threads = argc > 2 ? std::atoi(argv[2]) : 1;
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    SttEngineLoadCfg lc;
    lc.model_dir = argv[1];
    lc.n_threads = n_threads;
    SttEngine* e = stt_engine_load(lc);
    if (!e) return 1;
    SttEngine& E = *e;

    // 1 s tone: the encoder hears "speech", the Spanish script never ends.
    std::vector<int16_t> pcm(16000);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = (int16_t)std::lrint(8000.0 * std::sin(2 * M_PI * 440.0 * i / 16000.0));
    SttTranscribeCfg tc;
    tc.pcm = pcm.data();
    tc.n_samples = (int32_t)pcm.size();
    tc.language = "es";

    std::vector<double> eng_step, run_step, scan_step, copy_step;
    int steps = 0;
    for (int rep = 0; rep < repeats; ++rep) {
        SttTranscribeResult r = stt_engine_transcribe(e, tc);
        if (r.code != 0) {
            std::fprintf(stderr, "transcribe code %d\n", r.code);
            return 1;
        }
        steps = r.n_tokens + 2;  // two prompt steps were not kept
        eng_step.push_back(r.dec_ms / (double)steps);

        // Replica of the decoding loop on the engine's own inputs (real cross caches, progressive
        // mask, copied-back self caches), so Run sees exactly the data it sees inside the engine.
        Bound b = bind_inputs(E, pcm);
        double t_run = 0, t_scan = 0, t_copy = 0;
        int32_t token = 50258;
        for (int s = 0; s < steps; ++s) {
            *b.token = s == 0 ? 50258 : token;
            *b.position = s;
            b.mask[(size_t)(199 - s)] = 0;
            double t0 = yd_now_s();
            std::vector<Ort::Value> outs = E.decoder->Run(Ort::RunOptions{nullptr}, E.dec_in_ptrs.data(),
                                                          b.values.data(), b.values.size(), E.dec_out_ptrs.data(),
                                                          E.dec_out_ptrs.size());
            double t1 = yd_now_s();
            t_run += t1 - t0;
            size_t li = 0;
            for (size_t i = 0; i < E.dec_out_names.size(); ++i)
                if (E.dec_out_names[i] == "logits") li = i;
            const uint16_t* lg = outs[li].GetTensorData<uint16_t>();
            const size_t V = outs[li].GetTensorTypeAndShapeInfo().GetElementCount();
            float best = -1e30f;
            int32_t pick = 0;
            for (size_t i = 0; i < V; ++i) {
                const float v = half_to_float(lg[i]);
                if (v > best) best = v, pick = (int32_t)i;
            }
            token = s == 0 ? 50262 : s == 1 ? 50359 : pick;  // the prompt forced by "es"
            double t2 = yd_now_s();
            t_scan += t2 - t1;
            for (auto& pc : b.presents) {
                const size_t n = pc.second->size();
                std::memcpy(pc.second->data(), outs[pc.first].GetTensorData<uint16_t>(), n * 2);
            }
            t_copy += yd_now_s() - t2;
        }
        run_step.push_back(t_run * 1000.0 / steps);
        scan_step.push_back(t_scan * 1000.0 / steps);
        copy_step.push_back(t_copy * 1000.0 / steps);
    }
    const double eng = best_of(eng_step), run = best_of(run_step), scan = best_of(scan_step),
                 copy = best_of(copy_step);
    std::printf("layers=%d heads=%d threads=%d steps=%d repeats=%d (best of the repeats)\n", E.n_layers, E.n_heads, n_threads, steps, repeats);
    std::printf("| per decoder step | ms |\n|---|---|\n");
    std::printf("| engine (dec_ms / steps) | %.3f |\n", eng);
    std::printf("| Session::Run (replica, same inputs) | %.3f |\n", run);
    std::printf("| engine outside Run (engine - Run) | %.3f |\n", eng - run);
    std::printf("| greedy scan (replica) | %.3f |\n", scan);
    std::printf("| present-cache copies (replica) | %.3f |\n", copy);
    std::printf("| engine share, scan + copies over the replica step | %.1f %% |\n",
                100.0 * (scan + copy) / (run + scan + copy));
    std::printf("| engine share, (engine - Run) over engine | %.1f %% |\n", 100.0 * (eng - run) / eng);
    stt_engine_free(e);
    return 0;
}
