// Chat and raw generation of the language-model bridge.
#include <functional>
#include <ostream>
#include <string>

#include "llama_spy.h"
#include "llm_support.h"

namespace {

const char * const kTemplateTail = "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";

std::string repeat(const std::string & s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The prompt of generate is the chat template around sys and usr, nothing more: the tokens of the
// prompt decode are exactly those of the template text written out by hand.
TEST(llm_generate, ChatTemplateBytes) {
    struct Case {
        const char * sys;
        const char * usr;
        std::string expected;
    };
    const Case cases[] = {
        {"Tu es bref.", "Bonjour !",
         std::string("<|im_start|>system\nTu es bref.<|im_end|>\n<|im_start|>user\nBonjour !") + kTemplateTail},
        {"", "hi", std::string("<|im_start|>system\n<|im_end|>\n<|im_start|>user\nhi") + kTemplateTail},
        {nullptr, nullptr, std::string("<|im_start|>system\n<|im_end|>\n<|im_start|>user\n") + kTemplateTail},
    };
    FakeJni jni;
    Engine e(jni, model_path("dense.gguf"));
    ASSERT_NE(e.h, 0);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.expected);
        spy_batches().clear();
        Java_com_ydrela_llm_EngineJni_generate(jni.env(), nullptr, e.h, c.sys ? jni.str(c.sys) : nullptr,
                                               c.usr ? jni.str(c.usr) : nullptr, 0);
        ASSERT_EQ(spy_batches().size(), 1u) << "maxTok 0 decodes the prompt only";
        const SpyBatch & b = spy_batches()[0];
        EXPECT_EQ(b.tokens, tokenize(e->v, c.expected));
        EXPECT_TRUE(b.pos.empty()) << "the prompt batch leaves positions to llama.cpp";
        // the markers are the vocabulary's special tokens, not their spelling
        EXPECT_EQ(b.tokens.front(), 151644);
    }
    EXPECT_EQ(jni.strings_borrowed, jni.strings_released);
}

// Greedy text equals a plain greedy loop on a CPU copy, whatever the policy; under the hybrid policy
// the prompt runs on HTP0 and the tokens on the CPU context that received the sequence state.
struct GreedyCase {
    const char * model;
    bool htp;
};

void PrintTo(const GreedyCase & c, std::ostream * os) { *os << c.model << (c.htp ? " with HTP0" : " on the CPU"); }

class llm_greedy : public testing::TestWithParam<GreedyCase> {};

TEST_P(llm_greedy, MatchesAPlainGreedyLoop) {
    const GreedyCase & c = GetParam();
    const std::string path = model_path(c.model);
    const std::string prompts[] = {"The capital of France is", "<|im_start|>user\nDis-moi un secret.<|im_end|>\n"};
    std::string expected[2];
    for (int i = 0; i < 2; ++i) expected[i] = reference_generate(path, prompts[i], 8);

    HtpStub htp;
    if (c.htp) {
        ASSERT_TRUE(htp.load());
    }
    FakeJni jni;
    Engine e(jni, path);
    ASSERT_NE(e.h, 0);
    spy_batches().clear();
    const long computes_before = c.htp ? htp.computes() : 0;
    EXPECT_EQ(e.raw(prompts[0], 8), expected[0]);
    if (c.htp) {
        // the prompt went to the device; every generated token to the generation context
        EXPECT_GT(htp.computes(), computes_before);
        llama_context * gen = e->c_c ? e->c_c : e->c_h;
        ASSERT_GE(spy_batches().size(), 2u);
        EXPECT_EQ(spy_batches()[0].ctx, e->c_h);
        for (size_t i = 1; i < spy_batches().size(); ++i) EXPECT_EQ(spy_batches()[i].ctx, gen);
        if (e->c_c) {
            const long after_prefill_and_steps = htp.computes();
            e.raw(prompts[0], 1);  // prompt again: the device computes; the one step does not
            EXPECT_GT(htp.computes(), after_prefill_and_steps);
        }
    }
    // a second call is not influenced by the first
    EXPECT_EQ(e.raw(prompts[1], 8), expected[1]);
    EXPECT_EQ(e.raw(prompts[0], 8), expected[0]);
    EXPECT_FALSE(expected[0].empty());
}

INSTANTIATE_TEST_SUITE_P(Policies, llm_greedy,
                         testing::Values(GreedyCase{"dense.gguf", false}, GreedyCase{"dense.gguf", true},
                                         GreedyCase{"hybrid.gguf", false}, GreedyCase{"hybrid.gguf", true}),
                         [](const testing::TestParamInfo<GreedyCase> & info) {
                             const std::string m = info.param.model;
                             return m.substr(0, m.find('.')) + (info.param.htp ? "_htp" : "_cpu");
                         });

// The echo model answers the last token of its prompt, so the text of every case is known: the
// limit counts emitted tokens, a control token that is not end-of-generation is emitted as text,
// and "<|im_end|>" ends generation before anything is emitted.
TEST(llm_generate, TokenLimitAndEndOfGeneration) {
    struct Case {
        const char * prompt;
        int max_tok;
        int emitted;
    };
    const Case cases[] = {
        {"Bonjour<|im_start|>", 0, 0}, {"Bonjour<|im_start|>", -3, 0}, {"Bonjour<|im_start|>", 1, 1},
        {"Bonjour<|im_start|>", 3, 3}, {"Bonjour<|im_end|>", 5, 0},
    };
    FakeJni jni;
    Engine e(jni, model_path("echo.gguf"));
    ASSERT_NE(e.h, 0);
    for (const Case & c : cases) {
        SCOPED_TRACE(std::string(c.prompt) + " max " + std::to_string(c.max_tok));
        const int n = static_cast<int>(tokenize(e->v, c.prompt).size());
        spy_batches().clear();
        EXPECT_EQ(e.raw(c.prompt, c.max_tok), repeat("<|im_start|>", c.emitted));
        // the prompt, then one decode per emitted token at positions n, n+1, ... on sequence 0
        ASSERT_EQ(spy_batches().size(), static_cast<size_t>(1 + c.emitted));
        EXPECT_EQ(spy_batches()[0].n_tokens, n);
        for (int i = 0; i < c.emitted; ++i) {
            const SpyBatch & b = spy_batches()[1 + i];
            EXPECT_EQ(b.tokens, std::vector<llama_token>{151644});
            EXPECT_EQ(b.pos, std::vector<llama_pos>{n + i});
            EXPECT_EQ(b.seq_ids, std::vector<std::vector<llama_seq_id>>{{0}});
            EXPECT_EQ(b.logits, std::vector<int8_t>{1});
        }
    }
}

// Past the context length the first failed decode ends generation; its token is already emitted.
TEST(llm_generate, StopsAtTheEndOfTheContext) {
    FakeJni jni;
    Engine e(jni, model_path("echo.gguf"), 256);
    ASSERT_NE(e.h, 0);
    const uint32_t n_ctx = llama_n_ctx(e->c_c);
    const std::string prompt = "Compte jusqu'au bout<|im_start|>";
    const int n = static_cast<int>(tokenize(e->v, prompt).size());
    spy_batches().clear();
    const std::string out = e.raw(prompt, 4 * static_cast<int>(n_ctx));
    EXPECT_EQ(out, repeat("<|im_start|>", static_cast<int>(n_ctx) - n + 1));
    ASSERT_FALSE(spy_batches().empty());
    EXPECT_NE(spy_batches().back().result, 0);
    // the engine still works afterwards: every call starts from an empty memory
    EXPECT_EQ(e.raw(prompt, 2), repeat("<|im_start|>", 2));
}

// Input llama.cpp would end the process on never reaches llama_decode: no tokens, or more than the
// batch or the context takes. The engine is left as it was.
TEST(llm_generate, OversizedOrEmptyInputIsRefusedBeforeDecoding) {
    FakeJni jni;
    Engine e(jni, model_path("echo.gguf"), 256);
    ASSERT_NE(e.h, 0);
    ASSERT_EQ(llama_n_batch(e->c_c), 256u);
    struct Case {
        const char * name;
        std::string prompt;
        bool null_prompt;
    };
    const Case cases[] = {
        {"empty", "", false},
        {"null", "", true},
        {"257 tokens", repeat(" a", 257), false},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        spy_batches().clear();
        const std::string out = FakeJni::text(Java_com_ydrela_llm_EngineJni_generateRaw(
            jni.env(), nullptr, e.h, c.null_prompt ? nullptr : jni.str(c.prompt), 4));
        EXPECT_EQ(out, "");
        EXPECT_TRUE(spy_batches().empty());
    }
    // 256 rows fit exactly, 257 do not; a refused block leaves the position counter alone
    for (int t : {257, 256}) {
        SCOPED_TRACE(t);
        FakeFloats in{std::vector<float>(static_cast<size_t>(t) * 32, 0.5f)}, hidden{std::vector<float>(32, 9.0f)};
        spy_batches().clear();
        const jint st = Java_com_ydrela_llm_EngineJni_prefillEmbeds(jni.env(), nullptr, e.h, jarr(in), t, jarr(hidden));
        EXPECT_EQ(st, t == 256 ? 0 : -1);
        EXPECT_EQ(spy_batches().size(), t == 256 ? 1u : 0u);
        EXPECT_EQ(e->pos_embd, t == 256 ? 256 : 0);
    }
    // a prompt of exactly the batch still runs; its token is emitted though the full context
    // refuses to decode it
    EXPECT_EQ(e.raw(repeat(" a", 256), 1), " a");
}

// A vocabulary that asks for a begin token it does not hold cannot tokenize any prompt with its
// special tokens: both faces answer "" with one line, and nothing reaches llama_decode.
TEST(llm_generate, UntokenizablePromptAnswersEmpty) {
    FakeJni jni;
    Engine e(jni, model_path("bos_beyond_vocab.gguf"));
    ASSERT_NE(e.h, 0);
    ASSERT_EQ(llama_vocab_bos(e->v), LLAMA_TOKEN_NULL);
    const char * const line = "ydrela-engine: tokenisation du prompt impossible\n";
    struct Case {
        const char * face;
        std::function<std::string()> call;
    };
    const Case cases[] = {
        {"generate", [&] { return e.chat("Tu es bref.", "ab cd!", 4); }},
        {"generateRaw", [&] { return e.raw("ab cd!<|im_end|>", 4); }},
        {"generateRaw, empty prompt", [&] { return e.raw("", 4); }},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.face);
        spy_batches().clear();
        testing::internal::CaptureStderr();
        const std::string out = c.call();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, "");
        EXPECT_TRUE(spy_batches().empty());
        const size_t at = err.find(line);
        EXPECT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "one line per call";
        // llama.cpp's own log names the call that failed
        EXPECT_NE(err.find("llama_tokenize: "), std::string::npos) << err;
    }
}

// Text crosses JNI as modified UTF-8 both ways: a supplementary character arrives as a surrogate
// pair and must reach the tokenizer as one character; a generation cut inside a character is
// returned with U+FFFD rather than bytes the VM would reject.
TEST(llm_generate, ModifiedUtf8AtTheBoundary) {
    struct Case {
        const char * what;
        std::string utf8, modified;   // the character in both encodings
        std::string last_piece;       // the echo model's answer, repeated
        std::string expected;         // what generateRaw(..., 2) returns
    };
    const Case cases[] = {
        {"U+1F600, one token", "\xF0\x9F\x98\x80", "\xED\xA0\xBD\xED\xB8\x80", "\xF0\x9F\x98\x80",
         "\xED\xA0\xBD\xED\xB8\x80\xED\xA0\xBD\xED\xB8\x80"},
        {"U+1FAE0, ends on a lone continuation byte", "\xF0\x9F\xAB\xA0", "\xED\xA0\xBE\xED\xBB\xA0", "\xA0",
         "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"U+00E9, plain two-byte text", "\xC3\xA9", "\xC3\xA9", "\xC3\xA9", "\xC3\xA9\xC3\xA9"},
    };
    FakeJni jni;
    Engine e(jni, model_path("echo.gguf"));
    ASSERT_NE(e.h, 0);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<llama_token> toks = tokenize(e->v, "x" + c.utf8);
        ASSERT_EQ(piece(e->v, toks.back()), c.last_piece);
        spy_batches().clear();
        EXPECT_EQ(e.raw("x" + c.modified, 2), c.expected);
        ASSERT_FALSE(spy_batches().empty());
        EXPECT_EQ(spy_batches()[0].tokens, toks);
    }
}

}  // namespace
