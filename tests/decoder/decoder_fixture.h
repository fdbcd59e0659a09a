#pragma once
// The decoder tests' fixture paths and codes.
#include <cstdlib>
#include <string>
#include <vector>

inline std::string fx(const std::string& name) {
    const char* root = std::getenv("YDRELA_FIXTURES");
    return std::string(root ? root : ".") + "/decoder-v1/" + name;
}

// Frame-major pseudo-random codes turned codebook-major, as the engine hands them over.
inline std::vector<int> codes_for(int T, unsigned seed = 1) {
    std::vector<int> c((size_t)16 * T);
    unsigned s = seed * 2654435761u + 1;
    for (int t = 0; t < T; ++t)
        for (int q = 0; q < 16; ++q) {
            s ^= s << 13; s ^= s >> 17; s ^= s << 5;
            c[(size_t)q * T + t] = (int)(s % 2048);
        }
    return c;
}
