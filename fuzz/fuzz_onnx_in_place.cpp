// The ONNX model reader behind the recognition engine's in-place weights, on any bytes: it must
// stay inside them, refuse what it cannot follow whole, and write a model it follows itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "onnx_in_place.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string out;
    // A small minimum, so that the inputs of a few bytes reach the rewrite too.
    const size_t moved = onnx_external_in_place(data, size, "HfWhisperDecoder.onnx", 16, 1, &out);
    if (moved == 0) {
        if (!out.empty()) std::abort();
        return 0;
    }
    // Every raw_data it could move now lies outside: a second pass finds nothing left.
    std::string again;
    if (onnx_external_in_place((const unsigned char*)out.data(), out.size(), "HfWhisperDecoder.onnx", 16, 1,
                               &again) != 0)
        std::abort();
    return 0;
}
