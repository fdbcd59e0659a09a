#include "yd_mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <utility>

#include "yd_cpu.h"

YdMapping::YdMapping(YdMapping&& o) noexcept : addr(o.addr), size(o.size) {
    o.addr = nullptr;
    o.size = 0;
}

YdMapping& YdMapping::operator=(YdMapping&& o) noexcept {
    if (this != &o) {
        yd_unmap(this);
        std::swap(addr, o.addr);
        std::swap(size, o.size);
    }
    return *this;
}

YdMapping::~YdMapping() { yd_unmap(this); }

void yd_unmap(YdMapping* m) {
    if (m->addr && m->size) munmap(const_cast<unsigned char*>(m->addr), m->size);
    m->addr = nullptr;
    m->size = 0;
}

YdMapStatus yd_map_file(const char* path, size_t size, bool populate, YdMapping* out, bool writable) {
    yd_unmap(out);
    // Opened the way every other file of ours is (a caller that watches fopen sees this one too).
    FILE* f = std::fopen(path, "rbe");
    if (!f) return YdMapStatus::open_failed;
    const int fd = fileno(f);
    // The size that counts is the one of the file we hold open: a page past its end would be a
    // signal at first touch, not a failed load.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        std::fclose(f);
        return YdMapStatus::open_failed;
    }
    if (size == 0) size = (size_t)st.st_size;
    if ((uint64_t)st.st_size < (uint64_t)size) {
        std::fclose(f);
        return YdMapStatus::too_short;
    }
    if (size == 0) {
        std::fclose(f);
        return YdMapStatus::ok;  // nothing to map, nothing to read
    }
    int flags = writable ? MAP_PRIVATE : MAP_SHARED;
#ifdef MAP_POPULATE
    if (populate) flags |= MAP_POPULATE;
#endif
    // Entered read-only, then opened to writes: pages entered on a writable private mapping would
    // each be copied at once, making the whole file anonymous memory.
    void* p = mmap(nullptr, size, PROT_READ, flags, fd, 0);
    std::fclose(f);  // the mapping keeps the file
    if (p == MAP_FAILED) return YdMapStatus::map_failed;
    if (writable && mprotect(p, size, PROT_READ | PROT_WRITE) != 0) {
        munmap(p, size);
        return YdMapStatus::map_failed;
    }
    if (!populate) madvise(p, size, MADV_RANDOM);  // rows here and there: no read-ahead around them
    out->addr = (const unsigned char*)p;
    out->size = size;
    return YdMapStatus::ok;
}

void yd_map_drop(const void* p, size_t n) {
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    const uintptr_t b = ((uintptr_t)p + page - 1) & ~(page - 1);
    const uintptr_t e = ((uintptr_t)p + n) & ~(page - 1);
    if (e > b) madvise((void*)b, e - b, MADV_DONTNEED);
}

void yd_map_touch(const void* p, size_t n, int n_threads) {
    if (!p || n == 0) return;
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const size_t pages = (n + page - 1) / page;
    const int nth = (int)std::min<size_t>(pages, (size_t)yd_cap_threads(n_threads));
    const volatile unsigned char* b = (const volatile unsigned char*)p;
    yd_run_parts(nth, [&](int t) {
        unsigned char sink = 0;
        for (size_t i = pages * t / nth; i < pages * (t + 1) / nth; ++i) sink ^= b[std::min(i * page, n - 1)];
        (void)sink;
    });
}

void yd_f32_table_release(YdF32Table* t) {
    yd_unmap(&t->map);
    std::vector<float>().swap(t->own);
    t->ptr = nullptr;
    t->count = 0;
}

YdMapStatus yd_f32_table_load(const char* path, size_t count, bool populate, YdF32Table* out) {
    yd_f32_table_release(out);
    if (count > SIZE_MAX / sizeof(float)) return YdMapStatus::too_short;
    const size_t bytes = count * sizeof(float);
    YdMapStatus st = count ? yd_map_file(path, bytes, populate, &out->map) : YdMapStatus::ok;
    if (st == YdMapStatus::ok) {
        out->ptr = (const float*)out->map.addr;
        out->count = out->ptr ? count : 0;
        return st;
    }
    if (st != YdMapStatus::map_failed) return st;
    // No address space for a mapping: the table is read into memory of its own, as it always was.
    FILE* f = std::fopen(path, "rb");
    if (!f) return YdMapStatus::open_failed;
    std::vector<float> v;
    try {
        v.resize(count);
    } catch (...) {
        std::fclose(f);
        return YdMapStatus::no_memory;
    }
    const size_t got = std::fread(v.data(), sizeof(float), count, f);
    std::fclose(f);
    if (got != count) return YdMapStatus::too_short;
    out->own.swap(v);
    out->ptr = out->own.data();
    out->count = count;
    return YdMapStatus::ok;
}
