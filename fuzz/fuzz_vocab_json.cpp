// The recognition vocabulary "vocab.json", then detokenisation through what was read.
#include "fuzz_file.h"
#include "stt_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz_write_file(data, size, "vocab.json");
    std::unordered_map<int32_t, std::string> vocab;
    load_vocab_json(path, vocab);
    std::vector<int32_t> ids;
    for (const auto& kv : vocab) {
        ids.push_back(kv.first);
        // Stopping at 64 ids keeps a large vocabulary from making one input slow.
        if (ids.size() == 64) break;
    }
    // Neither -1 nor 1073741824 is a likely key, so lookups of absent ids are tried too.
    ids.push_back(-1);
    ids.push_back(1 << 30);
    stt_detokenize(vocab, make_byte_decoder(), ids);
    return 0;
}
