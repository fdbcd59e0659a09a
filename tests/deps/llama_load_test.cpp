// llama.cpp's model load as our set-up patches it: vocabularies that once aborted the process or
// read past their arrays fail the load, and a vocabulary that names a special token it does not
// hold loads without it.
#include <gtest/gtest.h>

#include <string>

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
                             "scores_shorter_than_vocab.gguf", "token_types_shorter_than_vocab.gguf"}) {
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
