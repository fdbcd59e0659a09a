// ggml contexts on memory of our own. ggml_init allocates a context's memory itself and aborts when
// that fails; a model larger than the memory left must fail its load, not end the process, so the
// memory is taken here, where a failure is an answer, and handed to ggml_init.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ggml.h"
#include "ggml-cpu.h"

// Sizes that saturate at SIZE_MAX instead of wrapping: no allocation of SIZE_MAX bytes succeeds,
// so an overflowing sum fails like any other size the machine cannot give.
inline size_t yd_size_add(size_t a, size_t b) {
    size_t r;
    return __builtin_add_overflow(a, b, &r) ? SIZE_MAX : r;
}

inline size_t yd_size_mul(size_t a, size_t b) {
    size_t r;
    return __builtin_mul_overflow(a, b, &r) ? SIZE_MAX : r;
}

// A context of `bytes` bytes (tensor data too unless no_alloc) whose memory goes to *mem; the
// caller keeps both and releases them together with yd_ggml_ctx_free. Null, with *mem null, when
// the memory cannot be had.
inline ggml_context* yd_ggml_ctx_new(size_t bytes, bool no_alloc, void** mem) {
    *mem = nullptr;
    if (bytes == 0) bytes = 64;
    if (bytes > SIZE_MAX - 64) return nullptr;
    bytes = (bytes + 63) & ~static_cast<size_t>(63);
    void* p = nullptr;
    if (posix_memalign(&p, 64, bytes) != 0) return nullptr;
    ggml_init_params ip = {};
    ip.mem_size = bytes;
    ip.mem_buffer = p;
    ip.no_alloc = no_alloc;
    ggml_context* ctx = ggml_init(ip);
    if (!ctx) {
        std::free(p);
        return nullptr;
    }
    *mem = p;
    return ctx;
}

// Bytes a context with its own memory needs to hold what a description-only build made in `dry`:
// its records, the data of every tensor that is not a view, and the CPU executor's work buffer for
// gf at n_threads (ggml_graph_compute_with_ctx takes it from the context). A build done once without
// data sizes the real one, so that a width read from a file cannot overrun the context.
inline size_t yd_ggml_ctx_need(ggml_context* dry, ggml_cgraph* gf, int n_threads) {
    size_t need = ggml_used_mem(dry);
    for (ggml_tensor* t = ggml_get_first_tensor(dry); t; t = ggml_get_next_tensor(dry, t))
        if (!t->view_src) need = yd_size_add(need, yd_size_add(ggml_nbytes(t), GGML_MEM_ALIGN));
    const size_t work = gf ? ggml_graph_plan(gf, n_threads, nullptr).work_size : 0;
    return yd_size_add(need, yd_size_add(work, ggml_tensor_overhead() + 65536));
}

// ggml_free leaves memory it was handed alone: the context first, then its memory.
inline void yd_ggml_ctx_free(ggml_context*& ctx, void*& mem) {
    if (ctx) ggml_free(ctx);
    std::free(mem);
    ctx = nullptr;
    mem = nullptr;
}
