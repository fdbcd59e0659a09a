// llama.cpp's vocabulary-only load, then the calls our code makes on a vocabulary that loaded: the
// talker's text tokenizer (yd_tok_encode: special tokens parsed, none added; it refuses a vocabulary
// of type "none") and the language-model bridge (the model's own special tokens added, counted
// first; then end of generation and the piece of each token it emits), and detokenization. The
// bridge refuses no vocabulary type, so none is skipped here.
#include <cstdint>
#include <vector>

#include "fuzz_file.h"
#include "llama.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_ggml();
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_backend_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz_write_file(data, size, "vocab.gguf");
    llama_model_params mp = llama_model_default_params();
    mp.vocab_only = true;
    llama_model* m = llama_model_load_from_file(path.c_str(), mp);
    if (!m) return 0;
    const llama_vocab* v = llama_model_get_vocab(m);
    const char text[] = "<|im_start|>assistant\nab cd! \xC3\xA9<|im_end|>\n";
    const int32_t len = (int32_t)sizeof(text) - 1;
    char buf[256];

    // the talker's tokenizer
    llama_token toks[128];
    const int32_t n = llama_tokenize(v, text, len, toks, 128, false, true);

    // the bridge: count, then fill exactly that many
    std::vector<llama_token> prompt;
    const int32_t r = llama_tokenize(v, text, len, nullptr, 0, true, true);
    if (r < 0 && r != INT32_MIN && r >= -4096) {
        prompt.resize((size_t)-r);
        llama_tokenize(v, text, len, prompt.data(), -r, true, true);
    }

    // every token as the bridge emits it, and ids no vocabulary holds
    const int32_t n_vocab = llama_vocab_n_tokens(v);
    for (llama_token id = -1; id <= n_vocab; ++id) {
        if (llama_vocab_is_eog(v, id)) continue;
        llama_token_to_piece(v, id, buf, sizeof buf, 0, true);
    }

    if (n > 0) llama_detokenize(v, toks, n, buf, sizeof buf, false, true);
    if (!prompt.empty()) llama_detokenize(v, prompt.data(), (int32_t)prompt.size(), buf, sizeof buf, true, false);
    const llama_token beyond[2] = {0, n_vocab};
    llama_detokenize(v, beyond, 2, buf, sizeof buf, false, true);
    llama_model_free(m);
    return 0;
}
