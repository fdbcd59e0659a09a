#pragma once
#include <chrono>

// Monotonic time in double seconds (nanoseconds / 1e9).
inline double yd_now_s() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count() / 1e9;
}
