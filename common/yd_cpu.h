#pragma once
// How many cores this process may run on.

#include <functional>

// Cores in the process's CPU mask (a process pinned with taskset sees its own share), or the
// machine's count when the mask cannot be read; at least 1.
int yd_cpu_count();

// n limited to yd_cpu_count(): more threads than cores only spin against each other.
int yd_cap_threads(int n);

// Runs part(0) .. part(n - 1) at once: part 0 on the calling thread, the others on short-lived
// threads; a part whose thread cannot be started runs on the caller. Returns when all are done.
void yd_run_parts(int n, const std::function<void(int)>& part);
