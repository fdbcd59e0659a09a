// llama.cpp's model load as our set-up patches it: vocabularies that once aborted the process or
// read past their arrays fail the load, a vocabulary that names a special token it does not hold
// loads without it, and tokenizer calls that would end the process answer an error instead.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "llama.h"

namespace {

llama_model* load_vocab(const std::string& name) {
    llama_model_params mp = llama_model_default_params();
    mp.vocab_only = true;
    return llama_model_load_from_file((std::string(YDRELA_FUZZ_CORPUS) + "/llama_vocab/" + name).c_str(), mp);
}

}  // namespace

TEST(llama_load, malformed_vocabularies_fail_the_load) {
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_backend_init();
    for (const char* name : {"duplicate_token.gguf", "merges_not_strings.gguf", "scores_as_strings.gguf",
                             "scores_shorter_than_vocab.gguf", "token_types_shorter_than_vocab.gguf",
                             "wpm_byte_token.gguf"}) {  // a byte token in a vocabulary type without bytes
        SCOPED_TRACE(name);
        llama_model* m = load_vocab(name);
        EXPECT_EQ(m, nullptr);
        llama_model_free(m);
    }
}

TEST(llama_load, special_ids_stay_inside_the_vocab) {
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_backend_init();
    // a gpt2 vocabulary of 8 tokens without special ids: the defaults (11) lie beyond it
    llama_model* m = load_vocab("gpt2_defaults_beyond_small_vocab.gguf");
    ASSERT_NE(m, nullptr);
    const llama_vocab* v = llama_model_get_vocab(m);
    const int n = llama_vocab_n_tokens(v);
    for (llama_token id : {llama_vocab_bos(v), llama_vocab_eos(v), llama_vocab_eot(v), llama_vocab_sep(v),
                           llama_vocab_nl(v), llama_vocab_pad(v)}) {
        EXPECT_TRUE(id == LLAMA_TOKEN_NULL || (id >= 0 && id < n)) << id;
    }
    llama_model_free(m);
}

// A vocabulary that loads can still break the tokenizer's expectations at run time; each such call
// answers INT32_MIN and the process lives on. The vocabulary: a b c d ab cd Ġ ! <|im_start|>
// <|im_end|> (ids 0-9, the last two control tokens), merges "a b" and "c d", and a begin token
// asked for (add_bos) whose id, 11, lies beyond it and was dropped at load.
TEST(llama_load, tokenizer_faults_return_an_error) {
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_backend_init();
    llama_model* m = load_vocab("add_bos_without_bos_token.gguf");
    ASSERT_NE(m, nullptr);
    const llama_vocab* v = llama_model_get_vocab(m);
    ASSERT_EQ(llama_vocab_n_tokens(v), 10);
    ASSERT_EQ(llama_vocab_bos(v), LLAMA_TOKEN_NULL);

    struct Tokenize {
        const char* text;
        bool add_special, parse_special;
        int32_t room;
        int32_t result;
        std::vector<llama_token> ids;
    };
    const Tokenize tokenize_cases[] = {
        {"abcd", false, false, 8, 2, {4, 5}},
        {"ab cd", false, false, 8, 3, {4, 6, 5}},                   // " cd" is Ġ then cd
        {"<|im_start|>ab", false, true, 8, 2, {8, 4}},
        {"ab cd", false, false, 1, -3, {}},                         // too little room: minus the count
        {"ab", true, true, 8, INT32_MIN, {}},                       // the begin token it asks for is missing
        {"", true, false, 0, INT32_MIN, {}},
    };
    for (const Tokenize& c : tokenize_cases) {
        SCOPED_TRACE(std::string("tokenize \"") + c.text + "\" add_special " + std::to_string(c.add_special));
        std::vector<llama_token> out(8, -7);
        const int32_t r = llama_tokenize(v, c.text, (int32_t)std::strlen(c.text), out.data(), c.room, c.add_special,
                                         c.parse_special);
        EXPECT_EQ(r, c.result);
        if (r > 0) {
            out.resize((size_t)r);
            EXPECT_EQ(out, c.ids);
        }
    }

    struct Piece {
        llama_token id;
        bool special;
        int32_t result;
        const char* text;
    };
    const Piece piece_cases[] = {
        {4, false, 2, "ab"}, {6, false, 1, " "},  {8, true, 12, "<|im_start|>"}, {8, false, 0, ""},
        {10, true, INT32_MIN, ""}, {11, true, INT32_MIN, ""}, {-1, true, INT32_MIN, ""}, {INT32_MAX, false, INT32_MIN, ""},
    };
    for (const Piece& c : piece_cases) {
        SCOPED_TRACE("piece of " + std::to_string(c.id));
        char buf[32] = {};
        const int32_t r = llama_token_to_piece(v, c.id, buf, sizeof buf, 0, c.special);
        EXPECT_EQ(r, c.result);
        if (r >= 0) {
            EXPECT_EQ(std::string(buf, (size_t)r), c.text);
        }
    }

    struct Detokenize {
        std::vector<llama_token> ids;
        int32_t result;
        const char* text;
    };
    const Detokenize detokenize_cases[] = {
        {{4, 6, 5}, 5, "ab cd"},
        {{4, 10}, INT32_MIN, ""},
        {{-3, 4}, INT32_MIN, ""},
    };
    for (const Detokenize& c : detokenize_cases) {
        SCOPED_TRACE("detokenize " + std::to_string(c.ids.size()) + " ids, last " + std::to_string(c.ids.back()));
        char buf[32] = {};
        const int32_t r = llama_detokenize(v, c.ids.data(), (int32_t)c.ids.size(), buf, sizeof buf, false, true);
        EXPECT_EQ(r, c.result);
        if (r >= 0) {
            EXPECT_EQ(std::string(buf, (size_t)r), c.text);
        }
    }
    llama_model_free(m);
}
