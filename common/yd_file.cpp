/*
 * Writes a buffer through stdio, folding every step's result into ok.
 */
#include "yd_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

bool yd_write_file(const char* path, const void* data, size_t n) {
    if (!path) return false;
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    struct stat st;
    const bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
    bool ok = n == 0 || std::fwrite(data, 1, n, f) == n;
    // The call stands before ok, so that it runs even after a failed write.
    ok = std::fflush(f) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;  // closed whatever happened before
    if (!ok && regular) unlink(path);
    return ok;
}
