// read_bw [cores] [MiB] [passes]: the memory read bandwidth of the given cores (default: the CPUs
// of the process's affinity mask) in GB/s (1e9 bytes). One pinned thread per core sums its own
// slice of a buffer far larger than the caches (default 2048 MiB in all), which it first wrote
// itself; the figure is the best of the passes, each timed from a common start to the last finish.
#include <immintrin.h>

#include <algorithm>
#include <chrono>

#include "limits_common.h"

namespace {

__attribute__((target("avx512f"))) float sum_avx512(const float* p, size_t n) {
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (size_t i = 0; i + 64 <= n; i += 64) {
        a0 = _mm512_add_ps(a0, _mm512_load_ps(p + i));
        a1 = _mm512_add_ps(a1, _mm512_load_ps(p + i + 16));
        a2 = _mm512_add_ps(a2, _mm512_load_ps(p + i + 32));
        a3 = _mm512_add_ps(a3, _mm512_load_ps(p + i + 48));
    }
    float t[16], r = 0;
    _mm512_storeu_ps(t, _mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)));
    for (float x : t) r += x;
    return r;
}

__attribute__((target("avx2"))) float sum_avx2(const float* p, size_t n) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (size_t i = 0; i + 32 <= n; i += 32) {
        a0 = _mm256_add_ps(a0, _mm256_load_ps(p + i));
        a1 = _mm256_add_ps(a1, _mm256_load_ps(p + i + 8));
        a2 = _mm256_add_ps(a2, _mm256_load_ps(p + i + 16));
        a3 = _mm256_add_ps(a3, _mm256_load_ps(p + i + 24));
    }
    float t[8], s = 0;
    _mm256_storeu_ps(t, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    for (float x : t) s += x;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<int> cores = limits::parse_cores(argc > 1 ? argv[1] : nullptr);
    const long mib = argc > 2 ? std::atol(argv[2]) : 2048;
    const int passes = argc > 3 ? std::atoi(argv[3]) : 10;
    if (cores.empty() || mib < 64 || passes < 1) {
        std::fprintf(stderr, "usage: read_bw [cores, e.g. 0-3 or 0,2] [MiB >= 64] [passes >= 1]\n");
        return 1;
    }
    if (!__builtin_cpu_supports("avx2")) {
        std::fprintf(stderr, "read_bw: no AVX2 on this CPU\n");
        return 1;
    }
    auto sum = __builtin_cpu_supports("avx512f") ? sum_avx512 : sum_avx2;
    const int n = (int)cores.size();
    // Per-thread slices, whole multiples of 64 floats, each 64-byte aligned.
    const size_t slice = ((size_t)mib * 1024 * 1024 / sizeof(float) / n) & ~(size_t)63;
    std::vector<float*> buf(n, nullptr);
    std::vector<double> secs((size_t)n * passes);
    limits::SpinBarrier bar(n);
    std::vector<float> keep(n);  // the sums, so that nothing is optimised away
    bool alloc_ok = true;
    const bool pinned = limits::run_pinned(cores, [&](int i) {
        void* p = nullptr;
        if (posix_memalign(&p, 64, slice * sizeof(float)) != 0) p = nullptr;
        buf[i] = (float*)p;
        if (p) std::fill(buf[i], buf[i] + slice, 1.0f);  // first touch by the reading core
        else alloc_ok = false;
        bar.wait();
        if (!alloc_ok) return;
        for (int r = 0; r < passes; ++r) {
            bar.wait();
            auto a = std::chrono::steady_clock::now();
            keep[i] += sum(buf[i], slice);
            secs[(size_t)r * n + i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
        }
    });
    for (float* p : buf) std::free(p);
    if (!alloc_ok) {
        std::fprintf(stderr, "read_bw: out of memory for %ld MiB\n", mib);
        return 1;
    }
    if (!pinned) std::fprintf(stderr, "read_bw: could not pin every thread (a core outside the allowed set?)\n");
    double check = 0;
    for (float k : keep) check += k;
    if (check == -1.0) std::printf("-");  // keeps the sums alive
    double best = 1e30;
    for (int r = 0; r < passes; ++r) {
        double slowest = 0;
        for (int i = 0; i < n; ++i) slowest = std::max(slowest, secs[(size_t)r * n + i]);
        best = std::min(best, slowest);
    }
    const double bytes = (double)slice * sizeof(float) * n;
    std::printf("read_bw: cores=%s (%d), %.0f MiB, best of %d passes %.1f ms, %.1f GB/s\n",
                argc > 1 ? argv[1] : "affinity", n, bytes / (1 << 20), passes, best * 1e3, bytes / best / 1e9);
    return pinned ? 0 : 2;
}
