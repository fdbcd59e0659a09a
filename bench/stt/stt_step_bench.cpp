// Engine time per decoder step outside Session::Run, against the run itself.
//
//   stt_step_bench <model_dir> [n_threads] [repeats]
//
// The model must keep decoding for the whole 199 steps on a tone with language "es" (the
// Whisper-small-shaped pair of tests/fixtures/gen_whisper.py does). Side by side in one process:
//   engine  stt_engine_transcribe, whose dec_ms covers set-up and 199 steps;
//   run     the same decoder session run 199 times over pre-bound inputs (nothing else);
//   parts   the engine's per-step work replayed alone: greedy scan of the logits and the copy of
//           every present cache back into its self cache.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stt_engine.h"
#include "yd_clock.h"

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Bound {
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<Ort::Value> values;
};

// One zero buffer per decoder input at its declared shape (symbolic dimensions as 1).
Bound bind_zero_inputs(SttEngine& E) {
    Bound b;
    b.bufs.resize(E.dec_in_names.size());
    for (size_t i = 0; i < E.dec_in_names.size(); ++i) {
        auto info = E.decoder->GetInputTypeInfo(i).GetTensorTypeAndShapeInfo();
        std::vector<int64_t> shape = info.GetShape();
        size_t n = 1;
        for (auto& d : shape) {
            if (d < 1) d = 1;
            n *= (size_t)d;
        }
        const ONNXTensorElementDataType t = info.GetElementType();
        const size_t esz = t == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 ? 2 : 4;
        b.bufs[i].assign(n * esz, 0);
        if (E.dec_in_names[i] == "attention_mask")
            for (size_t k = 0; k < n; ++k) std::memcpy(&b.bufs[i][k * 2], "\x40\xD6", 2);  // -100
        b.values.push_back(Ort::Value::CreateTensor(*E.mem_info, b.bufs[i].data(), b.bufs[i].size(), shape.data(),
                                                    shape.size(), t));
    }
    return b;
}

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

        Bound b = bind_zero_inputs(E);
        std::vector<Ort::Value> outs;
        const double t0 = yd_now_s();
        for (int s = 0; s < steps; ++s)
            outs = E.decoder->Run(Ort::RunOptions{nullptr}, E.dec_in_ptrs.data(), b.values.data(), b.values.size(),
                                  E.dec_out_ptrs.data(), E.dec_out_ptrs.size());
        run_step.push_back((yd_now_s() - t0) * 1000.0 / steps);

        // Replays of the engine's own per-step work on the last outputs.
        size_t li = 0;
        std::vector<std::pair<const uint16_t*, size_t>> presents;
        for (size_t i = 0; i < E.dec_out_names.size(); ++i) {
            if (E.dec_out_names[i] == "logits") li = i;
            else presents.emplace_back(outs[i].GetTensorData<uint16_t>(), outs[i].GetTensorTypeAndShapeInfo().GetElementCount());
        }
        const uint16_t* lg = outs[li].GetTensorData<uint16_t>();
        const size_t V = outs[li].GetTensorTypeAndShapeInfo().GetElementCount();
        volatile int32_t sink = 0;
        double t1 = yd_now_s();
        for (int s = 0; s < steps; ++s) {
            float best = -1e30f;
            int32_t pick = 0;
            for (size_t i = 0; i < V; ++i) {
                const float v = half_to_float(lg[i]);
                if (v > best) best = v, pick = (int32_t)i;
            }
            sink = sink + pick;
        }
        scan_step.push_back((yd_now_s() - t1) * 1000.0 / steps);
        std::vector<std::vector<uint16_t>> caches;
        for (auto& p : presents) caches.emplace_back(p.second);
        t1 = yd_now_s();
        for (int s = 0; s < steps; ++s)
            for (size_t k = 0; k < presents.size(); ++k)
                std::memcpy(caches[k].data(), presents[k].first, presents[k].second * 2);
        copy_step.push_back((yd_now_s() - t1) * 1000.0 / steps);
    }
    const double eng = median(eng_step), run = median(run_step), scan = median(scan_step), copy = median(copy_step);
    std::printf("layers=%d heads=%d threads=%d steps=%d repeats=%d\n", E.n_layers, E.n_heads, n_threads, steps, repeats);
    std::printf("| per decoder step | ms |\n|---|---|\n");
    std::printf("| engine (dec_ms / steps) | %.3f |\n", eng);
    std::printf("| Session::Run alone (side by side) | %.3f |\n", run);
    std::printf("| engine outside Run (difference) | %.3f |\n", eng - run);
    std::printf("| of which greedy scan (replayed) | %.3f |\n", scan);
    std::printf("| of which present-cache copies (replayed) | %.3f |\n", copy);
    std::printf("| engine share of the step | %.1f %% |\n", 100.0 * (eng - run) / eng);
    stt_engine_free(e);
    return 0;
}
