// The recognition filterbank as "mel_filters.json".
#include "fuzz_file.h"
#include "stt_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz_write_file(data, size, "mel_filters.json");
    // The result is dropped, since the parse itself is what is being exercised.
    load_mel_filters_json(path);
    return 0;
}
