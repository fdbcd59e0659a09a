#pragma once
// An ONNX model used in place: the weights stay in the model file's pages instead of being copied
// into memory of the process's own.
//
// ONNX Runtime copies every initializer of a model it parses (from a path or from bytes), but it
// maps an initializer held as external data from its file and computes on the mapped bytes. The
// bytes of an initializer's raw_data are exactly what an external data file holds for it, so the
// model is handed to ONNX Runtime rewritten: the same protobuf with each large raw_data taken out
// and replaced by a reference to where it lies in the model file itself. The file is not changed.
#include <cstddef>
#include <string>

// Rewrites the serialized ModelProto [p, p + n) into *out: the top-level graph's initializers
// whose raw_data holds at least min_bytes, at an offset that is a multiple of align, become
// external data of `file_name` (offset = the raw_data's place in [p, p + n), length = its size);
// every other byte is kept as it is. Returns the number of initializers moved; 0 (and *out left
// empty) when there is none or when the bytes are not a protobuf this reader follows whole, so that
// the caller hands the file to ONNX Runtime as it is.
size_t onnx_external_in_place(const unsigned char* p, size_t n, const std::string& file_name, size_t min_bytes,
                              size_t align, std::string* out);
