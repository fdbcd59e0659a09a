// The speech-token decoder's GGUF; a model that loads also decodes two frames.
#include "decoder.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_ggml();
    fuzz_one_thread();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz_write_file(data, size, "decoder.gguf");
    ydrela::tts::Decoder dec;
    if (dec.load(path)) {
        std::vector<int> codes(16 * 2);
        // codes the model has, so that a small model's forward pass runs too
        const size_t rows = dec.cfg.codebook_size > 0 ? (size_t)dec.cfg.codebook_size : 2048;
        for (size_t i = 0; i < codes.size(); ++i) codes[i] = (int)(i * 131 % rows);
        dec.forward(codes, 2);
    }
    dec.unload();
    return 0;
}
