#include "cp_frames.h"

#include <cmath>

bool cp_read_count(FILE* f, int32_t& count) {
    if (fread(&count, sizeof(count), 1, f) != 1) return false;
    return count >= 0;
}

int cp_match_count(const int* out15, const int32_t* golden_row) {
    int m = 0;
    for (int j = 0; j < 15; ++j) m += out15[j] == golden_row[1 + j];
    return m;
}

double cp_percent(long matched, long compared) {
    const double p = 100.0 * (double)matched / (double)compared;
    // x86 divides 0 by 0 into a negative NaN, which printf writes "-nan"; the report reads "nan".
    return std::isnan(p) ? std::fabs(p) : p;
}
