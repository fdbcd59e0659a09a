// The decoder's linear node against ggml's product on the same shapes: one graph of 40 products,
// each with weights of its own (as the pre-transformer's layers stream theirs from memory), over
// the same frames; milliseconds per product and GFLOP/s, the fastest of reps computations.
//   bench_linear <out> <in> <frames> <threads> [reps 10] [products 40]
// Run both ways (ours, then ggml's) under the same taskset.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dec_linear.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "yd_clock.h"

namespace {

double run(bool ours, int out, int in, int T, int threads, int reps, int products) {
    const size_t bytes = (size_t)products * ((size_t)out * in + (size_t)out * T) * sizeof(float) + (size_t)in * T * sizeof(float);
    ggml_init_params p{bytes + (size_t)(4 * products + 8) * ggml_tensor_overhead() + ggml_graph_overhead() + (1 << 20), nullptr,
                       false};
    ggml_context* ctx = ggml_init(p);
    if (!ctx) return -1;
    uint32_t s = 12345;
    auto next = [&s] {
        s ^= s << 13, s ^= s >> 17, s ^= s << 5;
        return (float)(s >> 8) / 8388608.0f - 1.0f;
    };
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, in, T);
    for (int64_t i = 0; i < ggml_nelements(x); ++i) ((float*)x->data)[i] = next();
    ggml_cgraph* gf = ggml_new_graph(ctx);
    for (int m = 0; m < products; ++m) {
        ggml_tensor* W = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, in, out);
        for (int64_t i = 0; i < ggml_nelements(W); ++i) ((float*)W->data)[i] = next();
        ggml_tensor* y = ours ? ydrela::tts::dec_linear(ctx, W, x, nullptr) : ggml_mul_mat(ctx, W, x);
        if (!y) {
            ggml_free(ctx);
            return -1;
        }
        ggml_build_forward_expand(gf, y);
    }
    double best = 1e30;
    for (int r = 0; r < reps && best >= 0; ++r) {
        const double t0 = yd_now_s();
        if (ggml_graph_compute_with_ctx(ctx, gf, threads) != GGML_STATUS_SUCCESS) best = -1;
        else best = std::min(best, yd_now_s() - t0);
    }
    ggml_free(ctx);
    return best < 0 ? -1 : best / products;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <out> <in> <frames> <threads> [reps 10] [products 40]\n", argv[0]);
        return 1;
    }
    const int out = std::atoi(argv[1]), in = std::atoi(argv[2]), T = std::atoi(argv[3]), threads = std::atoi(argv[4]);
    const int reps = argc > 5 ? std::atoi(argv[5]) : 10, products = argc > 6 ? std::atoi(argv[6]) : 40;
    if (out < 1 || in < 1 || T < 1 || threads < 1 || reps < 1 || products < 1) {
        std::fprintf(stderr, "bench_linear: every count must be at least 1\n");
        return 1;
    }
    const double gflop = 2.0 * out * in * T / 1e9;
    for (const bool ours : {true, false}) {
        const double s = run(ours, out, in, T, threads, reps, products);
        if (s < 0) {
            std::fprintf(stderr, "bench_linear: %s product failed\n", ours ? "our" : "ggml's");
            return 2;
        }
        std::printf("| %d x %d | %d | %d | %s | %.3f | %.1f |\n", out, in, T, threads, ours ? "dec_linear" : "ggml_mul_mat", s * 1e3,
                    gflop / s);
    }
    return 0;
}
