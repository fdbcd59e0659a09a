#pragma once
// Reading GGUF weight files into ggml back-end buffers, written once for every ggml model of the
// system (decoder, code predictor, speaker encoder). Nothing here prints: callers own their messages.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "ggml.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "yd_mapped_file.h"

namespace ydrela {

using GgufTensorMap = std::unordered_map<std::string, ggml_tensor*>;

// Opens `path` in metadata-only mode: *ctx_meta receives a ggml context holding one tensor (no data)
// per weight of the file. Null when the file cannot be opened or parsed.
gguf_context* gguf_open_meta(const char* path, ggml_context** ctx_meta);

// Typed scalar keys. True and *out set when the key exists with exactly that GGUF type; false
// (and *out untouched) when it is absent or typed otherwise, so a caller keeps its default.
bool gguf_read_u32(const gguf_context* g, const char* key, uint32_t* out);
bool gguf_read_f32(const gguf_context* g, const char* key, float* out);

// True when `key` exists but its type is not `want`.
bool gguf_key_mistyped(const gguf_context* g, const char* key, gguf_type want);

// A damaged file may declare tensors far larger than itself: the name of the first tensor of
// `ctx_meta` whose bytes do not lie inside the file at `path` (asked without opening it), or null
// when every one does. Call before setting any memory aside for them.
const char* gguf_tensor_outside_file(const char* path, const gguf_context* g, ggml_context* ctx_meta);

enum class GgufUploadStatus { ok, reopen_failed, read_failed };

// Fills every tensor of `ctx_meta` (already placed in a back-end buffer) from the file's data
// section, in file order, through one growing host staging buffer, with ggml_backend_tensor_set;
// bytes are uploaded exactly as stored. Tensors of the file absent from ctx_meta are skipped.
// Each uploaded tensor is entered in *out under its GGUF name. On read_failed, *failed_name holds the
// tensor whose seek or read failed.
GgufUploadStatus gguf_upload_tensors(const char* path, const gguf_context* g, ggml_context* ctx_meta,
                                     GgufTensorMap* out, std::string* failed_name);

// The weights used where they lie in the file: maps `path` (pages entered at once) and makes *buf a
// CPU buffer over the mapping, each tensor of `ctx_meta` placed at its bytes and entered in *out
// under its GGUF name. False, with nothing made, when the file cannot be mapped or a tensor does not
// sit on ggml's alignment there: the caller then uploads a copy. The buffer does not own the
// mapping: free the buffer, then unmap.
bool gguf_map_tensors(const char* path, const gguf_context* g, ggml_context* ctx_meta, YdMapping* map,
                      ggml_backend_buffer_t* buf, GgufTensorMap* out);

// Asks the kernel to back a host buffer with huge pages before it is first written: weights and
// compute buffers are large and written once, and first-touch page faults otherwise cost as much
// as the computation on some systems. A no-op for buffers the CPU cannot address and where the
// kernel offers no huge pages.
void buffer_hint_huge_pages(ggml_backend_buffer_t buf);

// Lookup in a tensor map: null when absent.
ggml_tensor* gguf_tensor(const GgufTensorMap& m, const std::string& name);

// "[ne0,ne1,...]" up to the last dimension above 1 (at least one), for messages.
std::string ggml_shape_str(const ggml_tensor* t);

}  // namespace ydrela
