// Text ids of the talker's vocabulary, through a vocabulary-only llama.cpp model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct llama_model;
struct llama_vocab;

namespace ydrela::tts {

// Both fields null when nothing is loaded.
struct YdTextTokenizer {
    llama_model* model = nullptr;        // vocabulary-only model, owned
    const llama_vocab* vocab = nullptr;  // owned by model
};

// Loads the vocabulary GGUF at path (no weights, no GPU layers).
bool yd_tok_load(YdTextTokenizer& tok, const char* path);

// Releases the model; safe on an empty tokenizer and when called twice.
void yd_tok_free(YdTextTokenizer& tok);

// UTF-8 text -> ids, no begin/end tokens added; empty on failure.
std::vector<int32_t> yd_tok_encode(const YdTextTokenizer& tok, const std::string& text,
                                   bool parse_special);

// The text inside the assistant template, markers parsed as special tokens:
// 3 template ids, the text's ids, then 5 template ids.
std::vector<int32_t> yd_tok_encode_tts_prompt(const YdTextTokenizer& tok, const std::string& text);

}  // namespace ydrela::tts
