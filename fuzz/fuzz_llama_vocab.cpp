// llama.cpp's vocabulary-only load (the talker's text tokenizer); a vocabulary that loads, and
// that yd_tok_load would keep, also tokenizes and detokenizes a short text with special tokens
// parsed, as yd_tok_encode does.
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
    if (llama_vocab_type(v) == LLAMA_VOCAB_TYPE_NONE) {  // refused by yd_tok_load, never tokenized
        llama_model_free(m);
        return 0;
    }
    const char text[] = "<|im_start|>assistant\nab cd! \xC3\xA9<|im_end|>\n";
    llama_token toks[128];
    const int n = llama_tokenize(v, text, (int32_t)sizeof(text) - 1, toks, 128, false, true);
    char piece[256];
    for (int i = 0; i < n; ++i) llama_token_to_piece(v, toks[i], piece, sizeof piece, 0, true);
    llama_model_free(m);
    return 0;
}
