// Decoder benchmark: seconds per forward, real-time factor and achieved GFLOP/s against the
// analytic operation count of the graph, for a list of frame counts and thread counts.
//   bench_decoder <decoder.gguf> [--T 12,50,150] [--threads 8,2] [--reps 3] [--sched] [--ops] [--stream 4]
// --ops adds, per thread count, where the vocoder's time goes by ggml operation (scheduler path,
// one synchronisation per node, so the per-op sum is a little above the plain call), then each
// kind of vocoder node by layer with its GFLOP/s, the fastest of the reps calls.
// --stream c decodes each request in chunks of c frames instead, three ways: one pass (the floor),
// the prefix decoded again at every chunk, and a DecoderStream; and checks that the stream's
// samples are the one pass's within 1e-5 (exit code 4 when not); with --sched, through the
// scheduler vocoder (the thread count passed per call sets its CPU back-end).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "decoder.h"
#include "decoder_stream.h"
#include "ggml-cpu.h"
#include "yd_clock.h"

using ydrela::tts::Decoder;
using ydrela::tts::DecoderStream;

namespace {

std::vector<int> parse_list(const char* s) {
    std::vector<int> v;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) v.push_back(std::atoi(item.c_str()));
    return v;
}

std::vector<int> random_codes(int T, unsigned seed) {
    std::vector<int> c((size_t)16 * T);
    for (auto& x : c) {
        seed = seed * 1664525u + 1013904223u;
        x = (int)((seed >> 8) % 2048);
    }
    return c;
}

// Multiply-adds counted as 2 operations; element-wise work is not counted.
double flops(const Decoder& d, int T) {
    auto ne = [&](const std::string& n, int i) { return (double)d.tensors.at(n)->ne[i]; };
    const double C = d.cfg.latent_dim, D = d.cfg.codebook_dim;
    double f = 0;
    const double E = ne("quantizer.rvq_first.cb.0.embedding", 0);
    f += 2 * 2.0 * T * E * D;                                       // two projections
    f += 2.0 * T * ne("pre_conv.weight", 0) * D * C;                // pre-convolution
    const double H = ne("pre_transformer.input_proj.weight", 1);
    const double Q = (double)d.cfg.num_attention_heads * d.cfg.head_dim;
    const double I = ne("pre_transformer.0.mlp.gate.weight", 1);
    f += 2.0 * T * C * H * 2;                                       // in/out projections
    f += d.cfg.num_hidden_layers * (2.0 * T * H * Q * 4 + 2.0 * T * T * Q * 2 + 2.0 * T * H * I * 3);
    double frames = T;
    for (int s = 0; s < 2; ++s) {
        const std::string b = "upsample." + std::to_string(s);
        f += 2.0 * frames * C * C * ne(b + ".convtr.weight", 0);
        frames = frames * 2 + ne(b + ".convtr.weight", 0) - 2;
        const double I2 = ne(b + ".cnx.pwconv1.weight", 1);
        f += 2.0 * frames * 7 * C + 2.0 * frames * C * I2 * 2;
    }
    double t = 4.0 * T;
    double c = ne("decoder.initial.weight", 2);
    f += 2.0 * t * 7 * C * c;
    for (int B = 0; B < 4; ++B) {
        const std::string b = "decoder.block." + std::to_string(B);
        const double K = ne(b + ".block.1.conv.weight", 0), cn = ne(b + ".block.1.conv.weight", 1);
        f += 2.0 * t * c * cn * K;
        t *= d.cfg.upsample_rates[B];
        f += 3 * (2.0 * t * 7 * cn * cn + 2.0 * t * cn * cn);
        c = cn;
    }
    f += 2.0 * t * 7 * c * ne("decoder.final_conv.weight", 2);
    return f;
}

struct OpProfile {
    std::map<std::string, double> by_op;
    // our vocoder nodes one by one: seconds and multiply-adds x 2
    std::map<std::string, std::pair<double, double>> by_layer;
    double last = 0;
};

// A vocoder node's key (name, channels in -> out, output frames) and its multiply-adds x 2.
std::pair<std::string, double> layer_of(const ggml_tensor* t) {
    const ggml_tensor* W = t->src[1];
    const std::string name = t->name;
    double f = 0, cin = 0;
    const double T = (double)t->ne[0], cout = (double)t->ne[1];
    if (name == "voc_conv") {
        cin = (double)W->ne[1];
        f = 2.0 * T * cout * cin * (double)W->ne[0];
    } else if (name == "voc_unit") {
        cin = (double)W->ne[1];
        f = 2.0 * T * (double)W->ne[2] * (cin * (double)W->ne[0] + cout);
    } else if (name == "voc_convtr") {
        cin = (double)W->ne[2];
        f = 2.0 * T * cout * cin * (double)W->ne[0] / ((double)t->ne[0] / (double)t->src[0]->ne[0]);
    } else {
        return {"", 0};
    }
    char key[128];
    std::snprintf(key, sizeof key, "%s %.0f->%.0f T=%.0f", name.c_str(), cin, cout, T);
    return {key, f};
}

bool profile_cb(ggml_tensor* t, bool ask, void* user) {
    auto* p = (OpProfile*)user;
    if (ask) {  // asked before each node: synchronise after every node
        if (p->last == 0) p->last = yd_now_s();  // the vocoder's first node: earlier stages are not counted
        return true;
    }
    const double now = yd_now_s();
    std::string name = ggml_op_desc(t);
    if (t->op == GGML_OP_CUSTOM) name += std::string(" ") + t->name;
    if (t->op == GGML_OP_MUL_MAT) name += " " + std::to_string(t->ne[0]) + "x" + std::to_string(t->ne[1]) + " k=" + std::to_string(t->src[0]->ne[0]);
    p->by_op[name] += now - p->last;
    if (t->op == GGML_OP_CUSTOM) {
        const auto l = layer_of(t);
        if (!l.first.empty()) {
            p->by_layer[l.first].first += now - p->last;
            p->by_layer[l.first].second += l.second;
        }
    }
    p->last = now;
    return true;
}

// Frames t0 .. t0+n-1 of a codebook-major matrix of T frames.
std::vector<int> frames(const std::vector<int>& c, int T, int t0, int n) {
    std::vector<int> p((size_t)16 * n);
    for (int q = 0; q < 16; ++q)
        for (int t = 0; t < n; ++t) p[(size_t)q * n + t] = c[(size_t)q * T + t0 + t];
    return p;
}

struct StreamRun {
    double s = 0, first = 0;   // whole request, first chunk
    int64_t vocoder_frames = 0;
    std::vector<float> wav;
};

// The request's chunks, each decoded with the prefix again (as the engine did) or pushed to a stream.
bool run_chunks(Decoder& d, const std::vector<int>& codes, int T, int chunk, int n_threads, bool stream, StreamRun* r) {
    DecoderStream st(d);
    const double t0 = yd_now_s();
    for (int done = 0; done < T;) {
        const int n = std::min(chunk, T - done);
        std::vector<float> out;
        if (stream) {
            out = st.push(frames(codes, T, done, n), n, n_threads);
        } else {
            out = d.forward(frames(codes, T, 0, done + n), done + n, n_threads);
            if (out.size() == 1920u * (done + n)) out.erase(out.begin(), out.begin() + 1920 * (size_t)done);
            r->vocoder_frames += done + n;
        }
        if (out.size() != 1920u * n) return false;
        r->wav.insert(r->wav.end(), out.begin(), out.end());
        if (done == 0) r->first = yd_now_s() - t0;
        done += n;
    }
    r->s = yd_now_s() - t0;
    if (stream) r->vocoder_frames = st.vocoder_frames_run();
    return true;
}

int run_stream_bench(const char* model, const std::vector<int>& Ts, const std::vector<int>& threads, int reps, int chunk,
                     bool sched) {
    std::printf("| T | threads | chunk | audio s | one pass s | prefix again: s, vocoder frames, / one pass, first chunk s | "
                "stream: s, vocoder frames, / one pass, first chunk s | stream / prefix again | max gap |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    int status = 0;
    for (int n : threads) {
        // as in the one-pass table: the CPU vocoder, or the scheduler's on the CPU back-end
        Decoder d;
        if (sched) {
            setenv("YDTTS_DECODER_SCHED", "1", 1);
            d.owns_backends = true;
            const bool ok = d.load_with_backends(model, {ggml_backend_cpu_init()});
            unsetenv("YDTTS_DECODER_SCHED");
            if (!ok) return 2;
        } else if (!d.load(model)) {
            return 2;
        }
        for (int T : Ts) {
            const std::vector<int> codes = random_codes(T, 17u + T);
            std::vector<float> whole = d.forward(codes, T, n);  // warm-up
            if (whole.size() != 1920u * T) return 3;
            double one = 1e30;
            for (int r = 0; r < reps; ++r) {
                const double t0 = yd_now_s();
                whole = d.forward(codes, T, n);
                one = std::min(one, yd_now_s() - t0);
            }
            StreamRun again, st;
            // the prefix decoded again grows with the square of T: timed once
            if (!run_chunks(d, codes, T, chunk, n, false, &again)) return 3;
            for (int r = 0; r < reps; ++r) {
                StreamRun x;
                if (!run_chunks(d, codes, T, chunk, n, true, &x)) return 3;
                if (r == 0 || x.s < st.s) st = std::move(x);
            }
            double gap = 0;
            for (size_t i = 0; i < whole.size(); ++i) gap = std::max(gap, (double)std::fabs(st.wav[i] - whole[i]));
            if (!(gap <= 1e-5)) status = 4;
            const double audio = T * 1920 / 24000.0;
            std::printf("| %d | %d | %d | %.2f | %.3f | %.3f, %lld, %.2f, %.3f | %.3f, %lld, %.2f, %.3f | %.3f | %.1e |\n", T, n,
                        chunk, audio, one, again.s, (long long)again.vocoder_frames, again.s / one, again.first, st.s,
                        (long long)st.vocoder_frames, st.s / one, st.first, st.s / again.s, gap);
            std::fflush(stdout);
        }
        d.unload();
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <decoder.gguf> [--T 12,50,150] [--threads 8,2] [--reps 3] [--sched] [--ops] [--stream c]\n",
                     argv[0]);
        return 1;
    }
    std::vector<int> Ts = {12, 50, 150}, threads = {8, 2};
    int reps = 3;
    bool ops = false, sched = false;
    int chunk = 0;
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--T") && i + 1 < argc) Ts = parse_list(argv[++i]);
        else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = parse_list(argv[++i]);
        else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) reps = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--ops")) ops = true;
        else if (!std::strcmp(argv[i], "--sched")) sched = true;
        else if (!std::strcmp(argv[i], "--stream") && i + 1 < argc) chunk = std::atoi(argv[++i]);
    }
    if (chunk > 0) return run_stream_bench(argv[1], Ts, threads, reps, chunk, sched);
    std::printf("| T | threads | vocoder | audio s | s/call (best of %d) | RTF (audio/compute) | GFLOP | GFLOP/s |\n", reps);
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (int n : threads) {
        setenv("GGML_NUM_THREADS", std::to_string(n).c_str(), 1);
        // CPU vocoder as the decoder program runs it, or the scheduler vocoder as the synthesis
        // engine runs it on the CPU (its compute buffer is kept from one call to the next)
        Decoder d;
        if (sched) {
            setenv("YDTTS_DECODER_SCHED", "1", 1);
            ggml_backend_t cpu = ggml_backend_cpu_init();
            ggml_backend_cpu_set_n_threads(cpu, n);
            d.owns_backends = true;
            if (!d.load_with_backends(argv[1], {cpu})) return 2;
            unsetenv("YDTTS_DECODER_SCHED");
        } else if (!d.load(argv[1])) {
            return 2;
        }
        for (int T : Ts) {
            const std::vector<int> codes = random_codes(T, 17u + T);
            if (d.forward(codes, T).size() != 1920u * T) return 3;  // warm-up
            double best = 1e30;
            for (int r = 0; r < reps; ++r) {
                // the stage split of the last call goes to stderr
                if (r == reps - 1) setenv("YDTTS_DECODER_PROFILE", "1", 1);
                const double t0 = yd_now_s();
                const size_t got = d.forward(codes, T).size();
                unsetenv("YDTTS_DECODER_PROFILE");
                best = std::min(best, yd_now_s() - t0);
                if (got != 1920u * T) return 3;
            }
            const double gf = flops(d, T) / 1e9, audio = T * 1920 / 24000.0;
            std::printf("| %d | %d | %s | %.2f | %.3f | %.2f | %.1f | %.1f |\n", T, n, sched ? "scheduler" : "CPU", audio, best,
                        audio / best, gf, gf / best);
            std::fflush(stdout);
        }
        d.unload();
    }
    if (ops) {
        for (int n : threads) {
            setenv("YDTTS_DECODER_SCHED", "1", 1);
            Decoder s;
            s.owns_backends = true;
            ggml_backend_t cpu = ggml_backend_cpu_init();
            ggml_backend_cpu_set_n_threads(cpu, n);
            if (!s.load_with_backends(argv[1], {cpu})) return 2;
            const int T = Ts.back();
            OpProfile prof;
            ggml_backend_sched_set_eval_callback(s.sched, profile_cb, &prof);
            const std::vector<int> codes = random_codes(T, 5);
            prof.last = yd_now_s();
            s.forward(codes, T);
            // by layer: the fastest of the reps calls, each layer on its own (the machine is shared)
            std::map<std::string, std::pair<double, double>> best_layer;
            for (int r = 0; r < reps; ++r) {
                prof.by_op.clear();
                prof.by_layer.clear();
                if (r == reps - 1) setenv("YDTTS_DECODER_PROFILE", "1", 1);
                prof.last = 0;
                s.forward(codes, T);
                for (auto& kv : prof.by_layer) {
                    auto it = best_layer.find(kv.first);
                    if (it == best_layer.end() || kv.second.first < it->second.first) best_layer[kv.first] = kv.second;
                }
            }
            unsetenv("YDTTS_DECODER_PROFILE");
            prof.by_layer = best_layer;
            std::vector<std::pair<double, std::string>> rows;
            double total = 0;
            for (auto& kv : prof.by_op) {
                rows.push_back({kv.second, kv.first});
                total += kv.second;
            }
            std::sort(rows.rbegin(), rows.rend());
            std::printf("\nvocoder by operation, T=%d, %d threads (sum %.3f s):\n\n| op | s | share |\n|---|---|---|\n", T, n, total);
            for (auto& r : rows) std::printf("| %s | %.3f | %.1f%% |\n", r.second.c_str(), r.first, 100 * r.first / total);
            std::printf("\nvocoder nodes by layer (all of a kind summed; the fastest of %d calls), T=%d, %d threads:\n\n"
                        "| node | ms | GFLOP/s |\n|---|---|---|\n", reps, T, n);
            for (auto& kv : prof.by_layer)
                std::printf("| %s | %.1f | %.1f |\n", kv.first.c_str(), 1e3 * kv.second.first, kv.second.second / kv.second.first / 1e9);
            s.unload();
        }
    }
    return 0;
}
