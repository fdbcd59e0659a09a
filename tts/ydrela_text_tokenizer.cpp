/*
 * Turns UTF-8 text into talker token ids through llama.cpp. Loading opens the GGUF for its
 * vocabulary alone and leaves the pointers in the caller's struct, which encoding only reads. The
 * prompt builder wraps the text in the chat template and passes it to the general encoder, whose
 * failures all come back as an empty vector. Loading must succeed before encoding gives ids.
 */
#include "ydrela_text_tokenizer.h"

#include <cstdio>
#include <limits>

#include "llama.h"

namespace ydrela::tts {

// Expects an empty tok, since the model pointer is overwritten without being released. Both
// failure paths then leave the two fields null.
bool yd_tok_load(YdTextTokenizer& tok, const char* path) {
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = 0;
    params.vocab_only = true;
    tok.model = llama_model_load_from_file(path, params);
    if (tok.model == nullptr) {
        fprintf(stderr, "yd_tok_load: failed to load %s\n", path);
        return false;
    }
    tok.vocab = llama_model_get_vocab(tok.model);
    // A file without a tokenizer loads as a vocabulary of type "none", which llama.cpp cannot
    // tokenize with (it would end the process): that is no vocabulary for us.
    if (tok.vocab == nullptr || llama_vocab_type(tok.vocab) == LLAMA_VOCAB_TYPE_NONE) {
        fprintf(stderr, "yd_tok_load: no vocab in %s\n", path);
        llama_model_free(tok.model);
        tok.model = nullptr;
        tok.vocab = nullptr;
        return false;
    }
    fprintf(stderr, "yd_tok_load: %s (n_tokens=%d)\n", path, llama_vocab_n_tokens(tok.vocab));
    return true;
}

void yd_tok_free(YdTextTokenizer& tok) {
    if (tok.model != nullptr) llama_model_free(tok.model);
    tok.model = nullptr;
    tok.vocab = nullptr;
}

std::vector<int32_t> yd_tok_encode(const YdTextTokenizer& tok, const std::string& text,
                                   bool parse_special) {
    if (tok.vocab == nullptr) {
        fprintf(stderr, "yd_tok_encode: vocab not loaded\n");
        return {};
    }
    // Lengths and counts are int32 in llama.cpp; INT32_MIN is its own "result too large".
    constexpr int32_t kTooLarge = std::numeric_limits<int32_t>::min();
    // Keeps len + 16 below within int32, the type in which the buffer size is passed.
    if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() - 16)) {
        fprintf(stderr, "yd_tok_encode: tokenize failed (%d)\n", kTooLarge);
        return {};
    }
    const int32_t len = static_cast<int32_t>(text.size());
    // Usually enough for one call: 20 bytes of text get 36 slots.
    std::vector<int32_t> ids(static_cast<size_t>(len) + 16, 0);
    int32_t n = llama_tokenize(tok.vocab, text.data(), len, ids.data(),
                               static_cast<int32_t>(ids.size()), false, parse_special);
    if (n == kTooLarge) {
        fprintf(stderr, "yd_tok_encode: tokenize failed (%d)\n", n);
        return {};
    }
    if (n < 0) {
        // Too short: -n ids are needed.
        ids.resize(static_cast<size_t>(-static_cast<int64_t>(n)));
        n = llama_tokenize(tok.vocab, text.data(), len, ids.data(),
                           static_cast<int32_t>(ids.size()), false, parse_special);
        if (n < 0) {
            fprintf(stderr, "yd_tok_encode: tokenize failed (%d)\n", n);
            return {};
        }
    }
    // Cuts the unused tail: 6 ids in 36 slots leave a vector of 6.
    ids.resize(static_cast<size_t>(n));
    return ids;
}

// Needs parse_special true: as plain text the markers would split into ordinary pieces, and the
// fixed 3 and 5 template ids would no longer hold.
std::vector<int32_t> yd_tok_encode_tts_prompt(const YdTextTokenizer& tok, const std::string& text) {
    std::string prompt;
    prompt.reserve(text.size() + 64);
    prompt += "<|im_start|>assistant\n";
    prompt += text;
    prompt += "<|im_end|>\n<|im_start|>assistant\n";
    return yd_tok_encode(tok, prompt, true);
}

}  // namespace ydrela::tts
