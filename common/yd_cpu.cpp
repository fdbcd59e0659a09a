/*
 * Forks parts onto threads and joins them before returning.
 */
#include "yd_cpu.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

void yd_run_parts(int n, const std::function<void(int)>& part) {
    std::vector<std::thread> pool;
    // Reserved up front: a failed reallocation later would destroy joinable threads and end the
    // process.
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
