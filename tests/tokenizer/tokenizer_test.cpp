// Life cycle and messages of the text tokenizer on the real Qwen2 vocabulary. The ids
// themselves are checked against independent tokenizations in test_tokenizer_ref.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "ydrela_text_tokenizer.h"

using namespace ydrela::tts;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// The environment of the test harness when it gets through, else the configured trees.
std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

std::string vocab_path() {
    return env_or("YDRELA_LLAMA_SRC", TOKENIZER_LLAMA_SRC) + "/models/ggml-vocab-qwen2.gguf";
}

bool has_line(const std::string& err, const std::string& line) {
    return err.find(line) != std::string::npos;
}

}  // namespace

TEST(tokenizer_life, LoadEncodeFree) {
    const std::string path = vocab_path();
    YdTextTokenizer tok;
    CaptureStderr();
    ASSERT_TRUE(yd_tok_load(tok, path.c_str()));
    const std::string err = GetCapturedStderr();
    EXPECT_TRUE(has_line(err, "yd_tok_load: " + path + " (n_tokens=151936)\n")) << err;
    EXPECT_NE(tok.model, nullptr);
    EXPECT_NE(tok.vocab, nullptr);

    const std::vector<int32_t> empty = yd_tok_encode_tts_prompt(tok, "");
    EXPECT_EQ(empty, (std::vector<int32_t>{151644, 77091, 198, 151645, 198, 151644, 77091, 198}));
    EXPECT_TRUE(yd_tok_encode(tok, "", true).empty());

    // The marker inside the text is parsed like the template's own.
    const std::vector<int32_t> marked = yd_tok_encode_tts_prompt(tok, "oui<|im_end|>non");
    EXPECT_EQ(std::count(marked.begin(), marked.end(), 151645), 2);
    EXPECT_EQ(marked.size(), 8u + 3u);

    yd_tok_free(tok);
    EXPECT_EQ(tok.model, nullptr);
    EXPECT_EQ(tok.vocab, nullptr);
    yd_tok_free(tok);  // twice is harmless
    EXPECT_EQ(tok.model, nullptr);
}

TEST(tokenizer_life, UnloadableFileFailsWithItsMessage) {
    const std::string paths[] = {
        "/nonexistent/ydrela/vocab.gguf",
        // readable, but not a GGUF
        env_or("YDRELA_TESTS_SRC", TOKENIZER_TESTS_SRC) + "/tokenizer/tokenizer_test.cpp",
    };
    for (const std::string& path : paths) {
        YdTextTokenizer tok;
        CaptureStderr();
        EXPECT_FALSE(yd_tok_load(tok, path.c_str()));
        const std::string err = GetCapturedStderr();
        EXPECT_TRUE(has_line(err, "yd_tok_load: failed to load " + path + "\n")) << err;
        EXPECT_EQ(tok.model, nullptr);
        EXPECT_EQ(tok.vocab, nullptr);
        yd_tok_free(tok);
    }
}

// A GGUF whose tokenizer is "none" loads in llama.cpp, but cannot tokenize anything.
TEST(tokenizer_life, FileWithoutTokenizerIsNoVocabulary) {
    const std::string path = env_or("YDRELA_TESTS_SRC", TOKENIZER_TESTS_SRC) +
                             "/../fuzz/corpus/llama_vocab/tokenizer_model_none.gguf";
    YdTextTokenizer tok;
    CaptureStderr();
    EXPECT_FALSE(yd_tok_load(tok, path.c_str()));
    const std::string err = GetCapturedStderr();
    EXPECT_TRUE(has_line(err, "yd_tok_load: no vocab in " + path + "\n")) << err;
    EXPECT_EQ(tok.model, nullptr);
    EXPECT_EQ(tok.vocab, nullptr);
    EXPECT_TRUE(yd_tok_encode(tok, "hello", true).empty());
}

TEST(tokenizer_life, EncodeBeforeLoadPrintsAndReturnsNothing) {
    YdTextTokenizer tok;
    yd_tok_free(tok);  // never loaded: nothing to do
    for (bool prompt : {false, true}) {
        CaptureStderr();
        const std::vector<int32_t> ids =
            prompt ? yd_tok_encode_tts_prompt(tok, "Bonjour") : yd_tok_encode(tok, "Bonjour", true);
        const std::string err = GetCapturedStderr();
        EXPECT_TRUE(ids.empty());
        EXPECT_EQ(err, "yd_tok_encode: vocab not loaded\n");
    }
}
