// Resident memory as the kernel counts it, for benchmarks: RssAnon (memory of the process's own,
// taken back only by ending it) and RssFile (file pages the system can drop and read again).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// A figure of /proc/self/status in MiB ("RssAnon", "RssFile", "VmRSS", "VmHWM"); -1 if absent.
inline double yd_status_mib(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    double kib = -1;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, n) == 0 && line[n] == ':') kib = std::atof(line + n + 1);
    std::fclose(f);
    return kib < 0 ? -1 : kib / 1024.0;
}

// The highest RssAnon and RssFile seen between start() and stop(), read every 2 ms: the kernel
// keeps a peak of the total only.
struct YdRssPeak {
    std::atomic<bool> done{false};
    std::atomic<double> anon{0}, file{0};
    std::thread th;

    // The peak starts again from the figures of now; the sampling goes on.
    void reset() {
        anon = yd_status_mib("RssAnon");
        file = yd_status_mib("RssFile");
    }
    void start() {
        reset();
        done = false;
        th = std::thread([this] {
            while (!done) {
                const double a = yd_status_mib("RssAnon"), f = yd_status_mib("RssFile");
                if (a > anon) anon = a;
                if (f > file) file = f;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    void stop() {
        done = true;
        if (th.joinable()) th.join();
        const double a = yd_status_mib("RssAnon"), f = yd_status_mib("RssFile");
        if (a > anon) anon = a;
        if (f > file) file = f;
    }
    ~YdRssPeak() { stop(); }
};
