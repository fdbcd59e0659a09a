#include "yd_cpu.h"

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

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

void yd_run_parts(int n, const std::function<void(int)>& part) {
    std::vector<std::thread> pool;
    if (n > 1) pool.reserve((size_t)n - 1);
    for (int i = 1; i < n; ++i) {
        try {
            pool.emplace_back(part, i);
        } catch (const std::system_error&) {
            part(i);
        }
    }
    if (n > 0) part(0);
    for (std::thread& th : pool) th.join();
}
