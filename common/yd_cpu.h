#pragma once
// How many cores this process may run on.
// The two counts are inline so that the language-model bridge, a lone object file, has them too.

#include <sched.h>

#include <algorithm>
#include <functional>
#include <thread>

// Cores in the process's CPU mask (a process pinned with taskset sees its own share), or the
// machine's count when the mask cannot be read; at least 1.
inline int yd_cpu_count() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
#endif
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? (int)hw : 1;
}

// n limited to 1 .. yd_cpu_count(): more threads than cores only spin against each other, and a
// count from an application (up to 2^31 - 1) must not reach a library as it is.
inline int yd_cap_threads(int n) { return std::max(1, std::min(n, yd_cpu_count())); }

// Runs part(0) .. part(n - 1) at once: part 0 on the calling thread, the others on short-lived
// threads; a part whose thread cannot be started runs on the caller. Returns when all are done.
void yd_run_parts(int n, const std::function<void(int)>& part);
