// stt_half_dump f2h <in.f32> <out.u16> | h2f <in.u16> <out.f32>: the engine's conversions over raw files.
#include <cstdio>
#include <cstring>
#include <vector>

#include "stt_engine.h"

// Reads one element at a time, so leftover bytes too few for a whole T are dropped. A file that
// cannot be opened gives an empty vector, like an empty file.
template <typename T>
static std::vector<T> slurp(const char* path) {
    std::vector<T> v;
    FILE* f = std::fopen(path, "rb");
    if (!f) return v;
    T x;
    while (std::fread(&x, sizeof x, 1, f) == 1) v.push_back(x);
    std::fclose(f);
    return v;
}

// Exits 2 on a wrong argument count, 1 when the output cannot be opened or closed.
int main(int argc, char** argv) {
    if (argc != 4) return 2;
    FILE* out = std::fopen(argv[3], "wb");
    if (!out) return 1;
    if (std::strcmp(argv[1], "f2h") == 0) {
        for (float x : slurp<float>(argv[2])) {
            const uint16_t h = float_to_half(x);
            std::fwrite(&h, 2, 1, out);
        }
    } else {
        for (uint16_t h : slurp<uint16_t>(argv[2])) {
            const float x = half_to_float(h);
            std::fwrite(&x, 4, 1, out);
        }
    }
    // Closing flushes the buffered tail, so a failed final write shows here.
    return std::fclose(out) == 0 ? 0 : 1;
}
