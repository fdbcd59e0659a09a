// Shared by the two physical-limit programs: the cores to run on and one pinned worker per core.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace limits {

// "0,2,4-6" -> {0,2,4,5,6}; null or empty -> the CPUs this process may run on (so taskset works).
inline std::vector<int> parse_cores(const char* list) {
    std::vector<int> cores;
    if (list && *list) {
        const char* p = list;
        while (*p) {
            char* end = nullptr;
            const long a = std::strtol(p, &end, 10);
            if (end == p) return {};
            long b = a;
            p = end;
            if (*p == '-') {
                b = std::strtol(p + 1, &end, 10);
                if (end == p + 1) return {};
                p = end;
            }
            for (long c = a; c <= b && c < CPU_SETSIZE; ++c) cores.push_back((int)c);
            if (*p == ',') ++p;
            else if (*p) return {};
        }
        return cores;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cores.push_back(c);
    return cores;
}

// Runs work(i) on one thread per core, thread i pinned to cores[i]; returns when all are done.
inline bool run_pinned(const std::vector<int>& cores, const std::function<void(int)>& work) {
    std::vector<std::thread> th;
    bool ok = true;
    for (size_t i = 0; i < cores.size(); ++i) {
        th.emplace_back([&, i] {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cores[i], &set);
            if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) != 0) ok = false;
            work((int)i);
        });
    }
    for (auto& t : th) t.join();
    return ok;
}

// A reusable barrier for the workers of one measurement (spinning: the cores are ours).
class SpinBarrier {
public:
    explicit SpinBarrier(int n) : n_(n) {}
    void wait() {
        const int gen = gen_.load();
        if (count_.fetch_add(1) + 1 == n_) {
            count_.store(0);
            gen_.fetch_add(1);
        } else {
            while (gen_.load() == gen) {
            }
        }
    }

private:
    const int n_;
    std::atomic<int> count_{0};
    std::atomic<int> gen_{0};
};

}  // namespace limits
