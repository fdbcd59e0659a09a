// ggml alone, without any of the engine's code: a stack of stride-s transposed convolutions (made
// of a matrix product, permutes, padded views and adds, as a vocoder does) followed by dilated
// convolutions and a Snake-like activation, computed on a device back-end several times with the
// same inputs and compared with the CPU and with the device's first run.
//   ggml_vk_probe <backend library> <runs>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

// Runs one fixed ggml graph on the CPU and repeatedly on a device, to see whether the device's
// results are right and repeatable. main loads the back-end library, takes a CPU reference from
// run, then compares the device runs with it and with the first of them. Each call of run makes a
// fresh context, has build describe the graph and collect its input tensors in ins, allocates
// everything on the back-end, fills the inputs from a fixed seed and reads the output back. The
// four stages stretch 12 frames to 96, 480, 1920 and 5760.
constexpr int C = 32, K = 7, T_IN = 12;

ggml_tensor* input(ggml_context* c, std::vector<ggml_tensor*>& ins, int64_t a, int64_t b, int64_t d = 1) {
    ggml_tensor* t = ggml_new_tensor_3d(c, GGML_TYPE_F32, a, b, d);
    ggml_set_input(t);
    ins.push_back(t);
    return t;
}

ggml_tensor* build(ggml_context* c, std::vector<ggml_tensor*>& ins) {
    ggml_tensor* x = input(c, ins, T_IN, C);  // [frames, channels]
    const int strides[4] = {8, 5, 4, 3};
    for (int s : strides) {
        const int Kt = 2 * s;
        const int64_t Tin = x->ne[0], keep = s * Tin, m = 2;
        ggml_tensor* W = input(c, ins, Kt, C, C);
        ggml_tensor* b = input(c, ins, 1, C);
        ggml_tensor* Wp = ggml_cont(c, ggml_permute(c, W, 1, 2, 0, 3));
        ggml_tensor* Z = ggml_mul_mat(c, ggml_cont(c, ggml_transpose(c, x)), ggml_reshape_2d(c, Wp, C, Kt * C));
        // The Kt = 2 * s taps split into m = 2 blocks of s, so each block, once permuted, lays its
        // frames end to end without overlap.
        Z = ggml_reshape_4d(c, Z, Tin, s, m, C);
        ggml_tensor* Zp = ggml_cont(c, ggml_permute(c, Z, 1, 0, 2, 3));  // [s, Tin, m, C]
        ggml_tensor* y = nullptr;
        for (int64_t j = 0; j < m; ++j) {
            // Block j lands j * s samples later and loses its tail: at s = 8 and Tin = 12, block 1
            // keeps 88 of its 96 samples, behind 8 zeros.
            const int64_t len = std::min<int64_t>(s * Tin, keep - j * s);
            ggml_tensor* v = ggml_view_2d(c, Zp, len, C, Zp->nb[3], (size_t)j * Zp->nb[2]);
            if (j > 0) v = ggml_pad_ext(c, v, (int)(j * s), (int)(keep - j * s - len), 0, 0, 0, 0, 0, 0);
            y = y ? ggml_add(c, y, v) : v;
        }
        y = ggml_add(c, ggml_cont(c, y), b);
        ggml_tensor* W1 = input(c, ins, K, C, C);
        // Padding by 18 on both sides yields 18 columns too many; keeping the first y->ne[0]
        // leaves each output seeing only its own and earlier samples. With 96 samples, 114 columns
        // are cut to 96.
        ggml_tensor* cols = ggml_im2col(c, W1, y, 1, 0, (K - 1) * 3, 0, 3, 0, false, GGML_TYPE_F32);
        cols = ggml_reshape_2d(c, cols, cols->ne[0], cols->ne[1]);
        cols = ggml_view_2d(c, cols, cols->ne[0], y->ne[0], cols->nb[1], 0);
        ggml_tensor* h = ggml_scale(c, ggml_mul_mat(c, cols, ggml_reshape_2d(c, W1, K * C, C)), 0.05f);
        ggml_tensor* t = ggml_sin(c, ggml_mul(c, h, b));
        x = ggml_add(c, y, ggml_add(c, h, ggml_mul(c, t, t)));
    }
    return x;
}

std::vector<float> run(ggml_backend_t be) {
    // Room for records only, since no_alloc is true: build must stay within 512 tensors, and their
    // data live in the back-end buffer allocated below.
    ggml_init_params p{512 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    std::vector<ggml_tensor*> ins;
    ggml_tensor* out = build(ctx, ins);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, out);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, be);
    // Restarting from the same seed and filling in ins order gives both back-ends identical
    // inputs; the top 24 bits over 2^24, less 0.5, fall in [-0.5, 0.5).
    unsigned s = 7;
    for (ggml_tensor* t : ins) {
        std::vector<float> v(ggml_nelements(t));
        for (float& x : v) {
            s = s * 1664525u + 1013904223u;
            x = (s >> 8) / 16777216.0f - 0.5f;
        }
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    }
    std::vector<float> r;
    if (ggml_backend_graph_compute(be, gf) == GGML_STATUS_SUCCESS) {
        r.resize(ggml_nelements(out));
        ggml_backend_tensor_get(out, r.data(), 0, ggml_nbytes(out));
    }
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <backend library> <runs>\n", argv[0]);
        return 2;
    }
    ggml_backend_reg_t reg = ggml_backend_load(argv[1]);
    if (!reg || ggml_backend_reg_dev_count(reg) < 1) {
        std::fprintf(stderr, "probe: no device\n");
        return 1;
    }
    ggml_backend_t dev = ggml_backend_dev_init(ggml_backend_reg_dev_get(reg, 0), nullptr);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    const int runs = std::atoi(argv[2]);
    const std::vector<float> ref = run(cpu);
    std::vector<float> first;
    int off_cpu = 0, off_first = 0;
    double worst = 0;
    for (int r = 0; r < runs; ++r) {
        const std::vector<float> v = run(dev);
        // A failed compute returns an empty vector, caught here before the element-wise
        // comparison.
        if (v.size() != ref.size()) return 1;
        double w = 0;
        for (size_t i = 0; i < v.size(); ++i) w = std::max(w, (double)std::fabs(v[i] - ref[i]));
        worst = std::max(worst, w);
        off_cpu += w > 1e-4;
        if (r == 0) first = v;
        else off_first += v != first;
    }
    std::printf("device=%s runs=%d beyond_1e-4_of_cpu=%d differ_from_first_run=%d worst_abs_diff=%g\n",
                ggml_backend_dev_name(ggml_backend_reg_dev_get(reg, 0)), runs, off_cpu, off_first, worst);
    ggml_backend_free(dev);
    ggml_backend_free(cpu);
    return 0;
}
