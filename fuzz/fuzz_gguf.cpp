// ggml's GGUF reader, in both of its modes, and every value read back through the typed getters
// the way our loaders and llama.cpp read them.
#include "fuzz_file.h"
#include "gguf.h"

namespace {

void walk(const gguf_context* g) {
    // Volatile keeps the compiler from dropping reads whose only use is this sum.
    volatile size_t sink = 0;
    for (int64_t i = 0; i < gguf_get_n_kv(g); ++i) {
        sink += std::string(gguf_get_key(g, i)).size();
        const gguf_type t = gguf_get_kv_type(g, i);
        if (t == GGUF_TYPE_ARRAY) {
            const gguf_type at = gguf_get_arr_type(g, i);
            const size_t n = gguf_get_arr_n(g, i);
            // String elements are not one flat block of bytes, so each goes through its own
            // getter. Other element types are sampled by their first byte, and only when the array
            // has one.
            if (at == GGUF_TYPE_STRING) {
                for (size_t j = 0; j < n; ++j) sink += std::string(gguf_get_arr_str(g, i, j)).size();
            } else if (n) {
                sink += (size_t)((const uint8_t*)gguf_get_arr_data(g, i))[0];
            }
        } else if (t == GGUF_TYPE_STRING) {
            sink += std::string(gguf_get_val_str(g, i)).size();
        } else {
            // Every remaining type is a scalar of at least one byte, so the first byte can be
            // read.
            sink += (size_t)((const uint8_t*)gguf_get_val_data(g, i))[0];
        }
    }
    for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
        sink += std::string(gguf_get_tensor_name(g, i)).size();
        sink += gguf_get_tensor_offset(g, i) + gguf_get_tensor_size(g, i) + (size_t)gguf_get_tensor_type(g, i);
    }
    (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_ggml();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz_write_file(data, size, "input.gguf");
    // With true, the tensor context gets descriptions only; with false, the reader loads the
    // tensor data as well.
    for (bool no_alloc : {true, false}) {
        ggml_context* meta = nullptr;
        gguf_init_params p = {no_alloc, &meta};
        if (gguf_context* g = gguf_init_from_file(path.c_str(), p)) {
            walk(g);
            gguf_free(g);
        }
        // This context is owned separately from the GGUF one. ggml_free accepts null, so a failed
        // load needs no branch.
        ggml_free(meta);
    }
    gguf_init_params bare = {true, nullptr};
    if (gguf_context* g = gguf_init_from_file(path.c_str(), bare)) gguf_free(g);
    return 0;
}
