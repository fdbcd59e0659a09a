// Files used in place: a read-only mapping shares the page cache's pages instead of copying them
// into memory of our own. Clean file pages are what the system drops first when memory runs short
// (and reads again when touched), where a copy would be anonymous memory it can only reclaim by
// ending the process.
#pragma once

#include <cstddef>
#include <vector>

// The first `size` bytes of a file, read-only. Move-only; released with the record.
struct YdMapping {
    const unsigned char* addr = nullptr;
    size_t size = 0;

    YdMapping() = default;
    YdMapping(const YdMapping&) = delete;
    YdMapping& operator=(const YdMapping&) = delete;
    YdMapping(YdMapping&& o) noexcept;
    YdMapping& operator=(YdMapping&& o) noexcept;
    ~YdMapping();
};

enum class YdMapStatus { ok, open_failed, too_short, map_failed, no_memory };

// Maps the first `size` bytes of `path` (the whole file when size is 0). too_short when the file
// holds fewer bytes, whatever it held when the caller last looked; map_failed when the system
// refuses the mapping (address space): the caller then reads the file instead. With populate, the
// pages are entered at once (for data every request reads whole), else at first touch. With
// writable, a page written to becomes a private copy (the file never changes): for memory handed
// to a library whose buffers may be written, where a read-only page would end the process.
YdMapStatus yd_map_file(const char* path, size_t size, bool populate, YdMapping* out, bool writable = false);

void yd_unmap(YdMapping* m);

// The whole pages of [p, p + n) let go: read again from the file if touched later. For the source
// of a table that was converted and is no longer read.
void yd_map_drop(const void* p, size_t n);

// Reads one byte of every page of [p, p + n), split among n_threads: the first read of a mapped
// page costs a few microseconds even once its entry is made (entering them is not the same as
// touching them), which a request should not pay for data it reads whole.
void yd_map_touch(const void* p, size_t n, int n_threads);

// A raw float32 table, mapped or, where the system refuses a mapping, read into memory of its own.
// Read like a vector; empty when nothing was loaded.
struct YdF32Table {
    YdMapping map;
    std::vector<float> own;
    const float* ptr = nullptr;
    size_t count = 0;

    const float* data() const { return ptr; }
    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    const float& operator[](size_t i) const { return ptr[i]; }
};

// The first `count` floats of `path` into *out (which is released first). A mapping refused by the
// system falls back to a read (no_memory when that cannot be had either); anything but ok leaves
// *out empty.
YdMapStatus yd_f32_table_load(const char* path, size_t count, bool populate, YdF32Table* out);

void yd_f32_table_release(YdF32Table* t);
