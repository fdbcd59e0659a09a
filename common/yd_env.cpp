/*
 * Wraps getenv without caching, so a later call sees a changed environment.
 */
#include "yd_env.h"

#include <cstdlib>

int yd_env_int(const char* name, int def) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : def;
}

bool yd_env_on(const char* name, bool default_on) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) != 0 : default_on;
}

bool yd_env_present(const char* name) { return std::getenv(name) != nullptr; }

// The pointer belongs to the environment; callers must not free it.
const char* yd_env_str(const char* name) { return std::getenv(name); }
