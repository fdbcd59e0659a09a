#include "yd_cpu.h"

#include <sched.h>

#include <algorithm>
#include <thread>

int yd_cpu_count() {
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

int yd_cap_threads(int n) { return std::max(1, std::min(n, yd_cpu_count())); }
