/*
 * Moves the weights of a GGUF file into ggml tensors, either by copying them through host memory
 * or by placing the tensors directly on a mapping of the file. Opening the metadata yields two
 * descriptions of one file, a gguf context with types and offsets and a ggml context with shapes,
 * which the later steps join by tensor name. The bounds check belongs before any allocation.
 * Mapping can then be tried, and where it is refused the tensors need a back-end buffer before the
 * upload writes into them. Both routes fill the same map from name to tensor, which the lookup
 * reads.
 */
#include "gguf_loader.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#if defined(__linux__)
#include <sys/mman.h>
#endif
#include <utility>
#include <vector>

#include "ggml-cpu.h"

namespace ydrela {

gguf_context* gguf_open_meta(const char* path, ggml_context** ctx_meta) {
    *ctx_meta = nullptr;
    gguf_init_params p{};
    p.no_alloc = true;
    p.ctx = ctx_meta;
    return gguf_init_from_file(path, p);
}

const char* gguf_tensor_outside_file(const char* path, const gguf_context* g, ggml_context* ctx_meta) {
    struct stat st;
    // A failed stat counts as size 0, so avail becomes 0 and the first tensor with any bytes is
    // reported.
    const uint64_t size = stat(path, &st) == 0 && st.st_size > 0 ? (uint64_t)st.st_size : 0;
    const uint64_t data_offset = gguf_get_data_offset(g);
    const uint64_t avail = size > data_offset ? size - data_offset : 0;
    for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
        const char* name = gguf_get_tensor_name(g, i);
        const ggml_tensor* t = ggml_get_tensor(ctx_meta, name);
        const uint64_t off = gguf_get_tensor_offset(g, i);
        const uint64_t nbytes = t ? ggml_nbytes(t) : 0;
        // Subtracting from avail, once off is known not to exceed it, avoids the sum off + nbytes,
        // which could wrap for a damaged header. With avail 1000, off 900 and nbytes 200, 200 >
        // 100 reports the tensor.
        if (off > avail || nbytes > avail - off) return name;
    }
    return nullptr;
}

bool gguf_key_mistyped(const gguf_context* g, const char* key, gguf_type want) {
    const int64_t id = gguf_find_key(g, key);
    return id >= 0 && gguf_get_kv_type(g, id) != want;
}

bool gguf_read_u32(const gguf_context* g, const char* key, uint32_t* out) {
    const int64_t id = gguf_find_key(g, key);
    // The type is compared before the value is fetched because gguf asserts on a getter of the
    // wrong type.
    if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_UINT32) return false;
    *out = gguf_get_val_u32(g, id);
    return true;
}

bool gguf_read_f32(const gguf_context* g, const char* key, float* out) {
    const int64_t id = gguf_find_key(g, key);
    if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_FLOAT32) return false;
    *out = gguf_get_val_f32(g, id);
    return true;
}

GgufUploadStatus gguf_upload_tensors(const char* path, const gguf_context* g, ggml_context* ctx_meta,
                                     GgufTensorMap* out, std::string* failed_name) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return GgufUploadStatus::reopen_failed;
    const size_t data_off = gguf_get_data_offset(g);
    const int64_t n = gguf_get_n_tensors(g);
    std::vector<uint8_t> staging;
    for (int64_t i = 0; i < n; ++i) {
        const char* name = gguf_get_tensor_name(g, i);
        ggml_tensor* t = ggml_get_tensor(ctx_meta, name);
        if (!t) continue;
        const size_t nbytes = ggml_nbytes(t);
        // Tensor offsets count from the start of the data section, so its own position in the file
        // is added.
        const size_t off = data_off + gguf_get_tensor_offset(g, i);
        if (staging.size() < nbytes) staging.resize(nbytes);
        if (std::fseek(f, (long)off, SEEK_SET) != 0 || std::fread(staging.data(), 1, nbytes, f) != nbytes) {
            if (failed_name) *failed_name = name;
            std::fclose(f);
            return GgufUploadStatus::read_failed;
        }
        ggml_backend_tensor_set(t, staging.data(), 0, nbytes);
        (*out)[name] = t;
    }
    std::fclose(f);
    return GgufUploadStatus::ok;
}

bool gguf_map_tensors(const char* path, const gguf_context* g, ggml_context* ctx_meta, YdMapping* map,
                      ggml_backend_buffer_t* buf, GgufTensorMap* out) {
    *buf = nullptr;
    // A model without weights has nothing to place: the caller's allocation reports it.
    if (!ggml_get_first_tensor(ctx_meta)) return false;
    YdMapping m;
    if (yd_map_file(path, 0, true, &m, true) != YdMapStatus::ok || !m.addr) return false;
    const size_t data_off = gguf_get_data_offset(g);
    const int64_t n = gguf_get_n_tensors(g);
    const size_t align = ggml_backend_buft_get_alignment(ggml_backend_cpu_buffer_type());
    // Every placement checked before the first one: ggml asserts on a tensor outside its buffer.
    for (int64_t i = 0; i < n; ++i) {
        const ggml_tensor* t = ggml_get_tensor(ctx_meta, gguf_get_tensor_name(g, i));
        if (!t) continue;
        const size_t off = data_off + gguf_get_tensor_offset(g, i);
        // The alignment test uses the final address, not the file offset: for an alignment of 32,
        // an address 48 bytes past a multiple of 32 leaves 16 and refuses the whole mapping.
        if (t->buffer || t->data || t->view_src || off > m.size || ggml_nbytes(t) > m.size - off ||
            ((uintptr_t)m.addr + off) % align != 0)
            return false;
    }
    // The buffer's memory is the mapping, copied page by page only where something writes to it.
    ggml_backend_buffer_t b = ggml_backend_cpu_buffer_from_ptr(const_cast<unsigned char*>(m.addr), m.size);
    if (!b) return false;
    for (int64_t i = 0; i < n; ++i) {
        const char* name = gguf_get_tensor_name(g, i);
        ggml_tensor* t = ggml_get_tensor(ctx_meta, name);
        if (!t) continue;
        void* at = const_cast<unsigned char*>(m.addr) + data_off + gguf_get_tensor_offset(g, i);
        if (ggml_backend_tensor_alloc(b, t, at) != GGML_STATUS_SUCCESS) {
            ggml_backend_buffer_free(b);
            // The entries made so far name tensors placed in the buffer just freed, so none may
            // stay for a lookup.
            out->clear();
            return false;
        }
        (*out)[name] = t;
    }
    *map = std::move(m);
    *buf = b;
    return true;
}

void buffer_hint_huge_pages(ggml_backend_buffer_t buf) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (!buf || !ggml_backend_buffer_is_host(buf)) return;
    constexpr uintptr_t HUGE = 2u << 20;
    const uintptr_t base = (uintptr_t)ggml_backend_buffer_get_base(buf);
    // The start rounds up and the end rounds down, so only whole 2 MiB pages inside the buffer are
    // advised. A base at 3 MiB with 6 MiB of data gives 4 to 8 MiB; with 2 MiB of data both ends
    // are 4 and no call is made.
    const uintptr_t begin = (base + HUGE - 1) & ~(HUGE - 1);
    const uintptr_t end = (base + ggml_backend_buffer_get_size(buf)) & ~(HUGE - 1);
    if (end > begin) madvise((void*)begin, end - begin, MADV_HUGEPAGE);
#else
    (void)buf;
#endif
}

ggml_tensor* gguf_tensor(const GgufTensorMap& m, const std::string& name) {
    auto it = m.find(name);
    return it == m.end() ? nullptr : it->second;
}

std::string ggml_shape_str(const ggml_tensor* t) {
    int last = 0;
    // Inner dimensions of 1 are kept: {512,1,3,1} gives last = 2 and "[512,1,3]", while all ones
    // gives "[1]".
    for (int i = 0; i < GGML_MAX_DIMS; ++i)
        if (t->ne[i] != 1) last = i;
    std::string s = "[";
    for (int i = 0; i <= last; ++i) {
        if (i) s += ",";
        s += std::to_string((long long)t->ne[i]);
    }
    return s + "]";
}

}  // namespace ydrela
