// fma_peak [cores] [seconds]: the single-precision fused multiply-add peak of the given cores
// (default: the CPUs of the process's affinity mask, e.g. under taskset), in GFLOP/s counting a
// multiply-add as 2 operations. One pinned thread per core runs independent FMA chains, enough of
// them to cover the instruction's latency, on the widest vectors the CPU offers.
#include <immintrin.h>

#include <chrono>

#include "limits_common.h"

namespace {

constexpr long kInner = 1 << 16;  // FMAs per chain between clock reads

// 12 chains x 16 lanes; returns the lanes' sum so that nothing is optimised away.
__attribute__((target("avx512f"))) float chains_avx512(long reps) {
    __m512 a[12];
    for (int i = 0; i < 12; ++i) a[i] = _mm512_set1_ps(1.0f + i * 1e-3f);
    const __m512 m = _mm512_set1_ps(0.999999f), c = _mm512_set1_ps(1e-7f);
    for (long r = 0; r < reps; ++r)
        for (long k = 0; k < kInner; ++k)
            for (int i = 0; i < 12; ++i) a[i] = _mm512_fmadd_ps(a[i], m, c);
    __m512 s = a[0];
    for (int i = 1; i < 12; ++i) s = _mm512_add_ps(s, a[i]);
    float t[16], r = 0;
    _mm512_storeu_ps(t, s);
    for (float x : t) r += x;
    return r;
}

__attribute__((target("avx2,fma"))) float chains_avx2(long reps) {
    __m256 a[12];
    for (int i = 0; i < 12; ++i) a[i] = _mm256_set1_ps(1.0f + i * 1e-3f);
    const __m256 m = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
    for (long r = 0; r < reps; ++r)
        for (long k = 0; k < kInner; ++k)
            for (int i = 0; i < 12; ++i) a[i] = _mm256_fmadd_ps(a[i], m, c);
    float t[8], s = 0;
    __m256 v = a[0];
    for (int i = 1; i < 12; ++i) v = _mm256_add_ps(v, a[i]);
    _mm256_storeu_ps(t, v);
    for (float x : t) s += x;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<int> cores = limits::parse_cores(argc > 1 ? argv[1] : nullptr);
    const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
    if (cores.empty() || !(seconds > 0)) {
        std::fprintf(stderr, "usage: fma_peak [cores, e.g. 0-3 or 0,2] [seconds > 0]\n");
        return 1;
    }
    const bool wide = __builtin_cpu_supports("avx512f");
    if (!wide && !(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))) {
        std::fprintf(stderr, "fma_peak: no AVX2/FMA on this CPU\n");
        return 1;
    }
    const int lanes = wide ? 16 : 8;
    auto chains = wide ? chains_avx512 : chains_avx2;
    // Calibrate on one core: how many outer repetitions fill the requested time.
    auto t0 = std::chrono::steady_clock::now();
    volatile float sink = chains(4);
    (void)sink;
    const double per_rep = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 4;
    const long reps = std::max(1L, (long)(seconds / per_rep));

    const int n = (int)cores.size();
    std::vector<double> secs(n);
    std::vector<float> keep(n);  // the chains' results, so that nothing is optimised away
    limits::SpinBarrier bar(n);
    const bool pinned = limits::run_pinned(cores, [&](int i) {
        chains(1);  // warm the core's clock before the common start
        bar.wait();
        auto a = std::chrono::steady_clock::now();
        keep[i] = chains(reps);
        secs[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
    });
    if (!pinned) std::fprintf(stderr, "fma_peak: could not pin every thread (a core outside the allowed set?)\n");
    double check = 0;
    for (float k : keep) check += k;
    if (check == -1.0) std::printf("-");  // keeps the results alive
    double slowest = 0;
    for (double s : secs) slowest = std::max(slowest, s);
    const double flop_per_core = (double)reps * kInner * 12 * lanes * 2;
    std::printf("fma_peak: cores=%s (%d), %d-lane FMA, %.2f s, %.1f GFLOP/s total, %.1f GFLOP/s per core\n",
                argc > 1 ? argv[1] : "affinity", n, lanes, slowest, flop_per_core * n / slowest / 1e9,
                flop_per_core / slowest / 1e9);
    return pinned ? 0 : 2;
}
