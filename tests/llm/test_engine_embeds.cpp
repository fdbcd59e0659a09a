// Embedding prefill and step decoding of the language-model bridge.
#include <cmath>
#include <ostream>
#include <random>
#include <string>

#include "llama_spy.h"
#include "gguf.h"
#include "llm_support.h"
#include "yd_cpu.h"

namespace {

constexpr int kEmbd = 32;
constexpr int kVocab = 151936;

std::vector<float> rows(int T, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(T) * kEmbd);
    for (float & x : v) x = nd(rng);
    return v;
}

std::vector<float> slice(const std::vector<float> & v, int row, int count = 1) {
    return std::vector<float>(v.begin() + row * kEmbd, v.begin() + (row + count) * kEmbd);
}

float max_abs_diff(const std::vector<float> & a, const std::vector<float> & b) {
    float d = 0.0f;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
    return a.size() == b.size() ? d : INFINITY;
}

llama_pos seq_max(llama_context * ctx) { return llama_memory_seq_pos_max(llama_get_memory(ctx), 0); }

// Every argument check answers before anything is borrowed or decoded, and leaves the outputs and
// the position counter alone; a null array counts as an array of the wrong length.
TEST(llm_embeds, ArgumentStatusTable) {
    FakeJni jni;
    Engine e(jni, model_path("dense.gguf"));
    ASSERT_NE(e.h, 0);
    struct Case {
        const char * what;
        bool prefill;
        int T;
        int in_len, out1_len, out2_len;  // -1: null array
        int status;
    };
    const Case cases[] = {
        {"T = 0", true, 0, 0, kEmbd, 0, -10},
        {"T < 0", true, -2, kEmbd, kEmbd, 0, -10},
        {"input one float short", true, 2, 2 * kEmbd - 1, kEmbd, 0, -11},
        {"input for another T", true, 2, 3 * kEmbd, kEmbd, 0, -11},
        {"null input", true, 1, -1, kEmbd, 0, -11},
        {"out_hidden one float long", true, 1, kEmbd, kEmbd + 1, 0, -12},
        {"null out_hidden", true, 1, kEmbd, -1, 0, -12},
        {"step input wrong", false, 1, kEmbd + 1, kVocab, kEmbd, -11},
        {"null step input", false, 1, -1, kVocab, kEmbd, -11},
        {"logits sized to n_embd", false, 1, kEmbd, kEmbd, kEmbd, -12},
        {"null logits", false, 1, kEmbd, -1, kEmbd, -12},
        {"hidden wrong", false, 1, kEmbd, kVocab, kEmbd - 1, -13},
        {"null hidden", false, 1, kEmbd, kVocab, -1, -13},
    };
    spy_batches().clear();
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        FakeFloats in{std::vector<float>(std::max(c.in_len, 0), 0.5f)};
        FakeFloats o1{std::vector<float>(std::max(c.out1_len, 0), 7.0f)};
        FakeFloats o2{std::vector<float>(std::max(c.out2_len, 0), 7.0f)};
        jfloatArray ji = c.in_len < 0 ? nullptr : jarr(in);
        jfloatArray j1 = c.out1_len < 0 ? nullptr : jarr(o1);
        jfloatArray j2 = c.out2_len < 0 ? nullptr : jarr(o2);
        const int st = c.prefill
                           ? Java_com_ydrela_llm_EngineJni_prefillEmbeds(jni.env(), nullptr, e.h, ji, c.T, j1)
                           : Java_com_ydrela_llm_EngineJni_decodeEmbed(jni.env(), nullptr, e.h, ji, j1, j2);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(in.borrowed, 0);
        EXPECT_EQ(o1.region_writes + o2.region_writes, 0);
        EXPECT_EQ(e->pos_embd, 0);
    }
    EXPECT_TRUE(spy_batches().empty());
}

// The batch of a prefill: T rows of input, positions from the counter (four planes p, p, p, 0 for
// multi-axis rotary models), all on sequence 0, output asked for the last row only.
struct PlaneCase {
    const char * model;
    int rope_type;
    int planes;
};

void PrintTo(const PlaneCase & c, std::ostream * os) { *os << c.model; }

class llm_planes : public testing::TestWithParam<PlaneCase> {};

TEST_P(llm_planes, BatchLayoutAcrossPrefillAndSteps) {
    const PlaneCase & c = GetParam();
    FakeJni jni;
    Engine e(jni, model_path(c.model));
    ASSERT_NE(e.h, 0);
    ASSERT_EQ(llama_model_rope_type(e->m_c), c.rope_type);
    spy_pos_planes = c.planes;
    spy_batches().clear();

    const std::vector<float> x = rows(7, 1);
    FakeFloats in{slice(x, 0, 5)}, hidden{std::vector<float>(kEmbd, 7.0f)};
    ASSERT_EQ(e.prefill(in, 5, hidden), 0);
    for (int s = 5; s < 7; ++s) {
        FakeFloats step{slice(x, s)}, logits{std::vector<float>(kVocab)}, h2{std::vector<float>(kEmbd)};
        ASSERT_EQ(e.step(step, logits, h2), 0);
        EXPECT_EQ(step.last_mode, JNI_ABORT);
    }
    EXPECT_EQ(e->pos_embd, 7);
    EXPECT_EQ(seq_max(e->c_c), 6);

    ASSERT_EQ(spy_batches().size(), 3u);
    const int starts[] = {0, 5, 6}, counts[] = {5, 1, 1};
    for (int k = 0; k < 3; ++k) {
        const SpyBatch & b = spy_batches()[k];
        const int T = counts[k];
        EXPECT_EQ(b.n_tokens, T);
        EXPECT_TRUE(b.tokens.empty());
        ASSERT_NE(b.embd, nullptr);
        std::vector<llama_pos> expect;
        for (int plane = 0; plane < c.planes; ++plane) {
            for (int i = 0; i < T; ++i) expect.push_back(plane == 3 ? 0 : starts[k] + i);
        }
        EXPECT_EQ(b.pos, expect) << "batch " << k;
        EXPECT_EQ(b.n_seq_id, std::vector<int32_t>(T, 1));
        EXPECT_EQ(b.seq_ids, std::vector<std::vector<llama_seq_id>>(T, {0}));
        std::vector<int8_t> want(T, 0);
        want.back() = 1;
        EXPECT_EQ(b.logits, want);
    }
    // the input was borrowed once, released without copy-back, and the output written once
    EXPECT_EQ(in.borrowed, 1);
    EXPECT_EQ(in.last_mode, JNI_ABORT);
    EXPECT_FALSE(in.copy_back);
    EXPECT_EQ(hidden.region_writes, 1);
    spy_pos_planes = 1;
}

INSTANTIATE_TEST_SUITE_P(RopeTypes, llm_planes,
                         testing::Values(PlaneCase{"dense.gguf", LLAMA_ROPE_TYPE_NEOX, 1},
                                         PlaneCase{"mrope.gguf", LLAMA_ROPE_TYPE_MROPE, 4},
                                         PlaneCase{"imrope.gguf", LLAMA_ROPE_TYPE_IMROPE, 4}),
                         [](const testing::TestParamInfo<PlaneCase> & info) {
                             const std::string m = info.param.model;
                             return m.substr(0, m.find('.'));
                         });

// The numbers behind the layout. mrope.gguf holds the weights of dense.gguf with rotary sections
// that cover the whole head from planes 0 to 2: with planes (p, p, p, 0) it must compute what the
// dense model computes at p. Stepping row by row must give what one prefill of all rows gives.
TEST(llm_embeds, HiddenStatesFollowThePositions) {
    const std::vector<float> x = rows(7, 2);
    auto run_steps = [&](const char * model) {
        FakeJni jni;
        Engine e(jni, model_path(model));
        FakeFloats in{slice(x, 0, 5)}, hidden{std::vector<float>(kEmbd)};
        EXPECT_EQ(e.prefill(in, 5, hidden), 0);
        std::vector<std::vector<float>> out{hidden.v};
        for (int s = 5; s < 7; ++s) {
            FakeFloats step{slice(x, s)}, logits{std::vector<float>(kVocab)}, h2{std::vector<float>(kEmbd)};
            EXPECT_EQ(e.step(step, logits, h2), 0);
            out.push_back(h2.v);
        }
        return out;
    };
    const auto dense = run_steps("dense.gguf");
    const auto mrope = run_steps("mrope.gguf");
    FakeJni jni;
    Engine whole(jni, model_path("dense.gguf"));
    FakeFloats all{x}, last{std::vector<float>(kEmbd)};
    ASSERT_EQ(whole.prefill(all, 7, last), 0);
    for (size_t k = 0; k < dense.size(); ++k) {
        // same graph, same positions: only the rotary code path differs
        EXPECT_LT(max_abs_diff(dense[k], mrope[k]), 1e-5f) << "row " << k;
    }
    // a 7-row batch and a 1-row batch take different matrix kernels (F16 K/V either way)
    EXPECT_LT(max_abs_diff(dense.back(), last.v), 2e-3f);
    EXPECT_GT(max_abs_diff(dense[1], dense[2]), 1e-2f) << "the rows must differ for the check to mean anything";
}

// decodeEmbed returns the last row's hidden state and the logits of the head applied to it: here
// the head is the tied F16 embedding table, read from the file and applied in double precision.
TEST(llm_embeds, LogitsAreTheHeadOfTheHiddenState) {
    const std::string path = model_path("dense.gguf");
    gguf_init_params gp = {false, nullptr};
    ggml_context * meta = nullptr;
    gp.ctx = &meta;
    gguf_context * g = gguf_init_from_file(path.c_str(), gp);
    ASSERT_NE(g, nullptr);
    const ggml_tensor * table = ggml_get_tensor(meta, "token_embd.weight");
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->type, GGML_TYPE_F16);

    FakeJni jni;
    Engine e(jni, path);
    const std::vector<float> x = rows(4, 3);
    FakeFloats in{slice(x, 0, 3)}, h1{std::vector<float>(kEmbd)};
    ASSERT_EQ(e.prefill(in, 3, h1), 0);
    FakeFloats step{slice(x, 3)}, logits{std::vector<float>(kVocab, 7.0f)}, hidden{std::vector<float>(kEmbd, 7.0f)};
    ASSERT_EQ(e.step(step, logits, hidden), 0);
    EXPECT_EQ(logits.region_writes, 1);
    const auto * w = static_cast<const ggml_fp16_t *>(table->data);
    double worst = 0.0;
    for (int t = 0; t < kVocab; t += 97) {
        double ref = 0.0;
        for (int j = 0; j < kEmbd; ++j) ref += double(ggml_fp16_to_fp32(w[t * kEmbd + j])) * hidden.v[j];
        worst = std::max(worst, std::fabs(ref - logits.v[t]));
    }
    // the CPU back-end rounds the activations to F16 before an F16 dot product: |h| ~ 6, |w| = 4
    EXPECT_LT(worst, 0.05);
    gguf_free(g);
    ggml_free(meta);
}

// reset empties the memories and keeps the counter; resetEmbeds also brings the counter to 0, so
// the next prefill repeats the first one exactly. A text generation leaves the counter alone.
TEST(llm_embeds, ResetAgainstResetEmbeds) {
    FakeJni jni;
    Engine e(jni, model_path("dense.gguf"));
    const std::vector<float> x = rows(5, 4);
    FakeFloats in{x}, first{std::vector<float>(kEmbd)};
    ASSERT_EQ(e.prefill(in, 5, first), 0);

    Java_com_ydrela_llm_EngineJni_reset(jni.env(), nullptr, e.h);
    EXPECT_EQ(e->pos_embd, 5);
    EXPECT_EQ(seq_max(e->c_c), -1);
    spy_batches().clear();
    FakeFloats again{std::vector<float>(kEmbd)};
    ASSERT_EQ(e.prefill(in, 5, again), 0);  // an empty memory takes any start position
    EXPECT_EQ(spy_batches().at(0).pos.front(), 5);
    EXPECT_EQ(e->pos_embd, 10);

    Java_com_ydrela_llm_EngineJni_resetEmbeds(jni.env(), nullptr, e.h);
    EXPECT_EQ(e->pos_embd, 0);
    EXPECT_EQ(seq_max(e->c_c), -1);
    FakeFloats fresh{std::vector<float>(kEmbd)};
    ASSERT_EQ(e.prefill(in, 5, fresh), 0);
    EXPECT_EQ(fresh.v, first.v);

    // generation refills the memory with its prompt and leaves pos_embd at 5: the next step at
    // position 5 fits only a prompt of exactly 5 tokens (llama.cpp wants consecutive positions)
    const std::string five = "one two three four five";
    ASSERT_EQ(tokenize(e->v, five).size(), 5u);
    e.raw(five, 0);
    EXPECT_EQ(e->pos_embd, 5);
    FakeFloats step{slice(x, 0)}, logits{std::vector<float>(kVocab)}, hidden{std::vector<float>(kEmbd, 7.0f)};
    EXPECT_EQ(e.step(step, logits, hidden), 0);
    EXPECT_EQ(e->pos_embd, 6);
    e.raw("one two", 0);
    EXPECT_EQ(e.step(step, logits, hidden), -1);  // position 6 after a 2-token memory
    EXPECT_EQ(e->pos_embd, 6);
    EXPECT_EQ(hidden.region_writes, 1) << "a failed decode writes nothing";
}

// Once an embedding call ran, the prefill context keeps producing embeddings, generation included.
TEST(llm_embeds, EmbeddingsStayOnForGeneration) {
    FakeJni jni;
    Engine e(jni, model_path("dense.gguf"));
    e.raw("Bonjour", 0);
    EXPECT_EQ(llama_get_embeddings_ith(e->c_c, -1), nullptr);
    Java_com_ydrela_llm_EngineJni_reset(jni.env(), nullptr, e.h);  // the prompt occupies positions 0...
    FakeFloats in{rows(1, 5)}, hidden{std::vector<float>(kEmbd)};
    ASSERT_EQ(e.prefill(in, 1, hidden), 0);
    e.raw("Bonjour", 0);
    EXPECT_NE(llama_get_embeddings_ith(e->c_c, -1), nullptr);
    EXPECT_EQ(e.raw("Bonjour", 3), reference_generate(model_path("dense.gguf"), "Bonjour", 3));
}

// Under the hybrid policy embedding input runs on the device context only; resetEmbeds clears both.
TEST(llm_embeds, HybridDecodesOnTheDeviceContext) {
    HtpStub htp;
    ASSERT_TRUE(htp.load());
    FakeJni jni;
    Engine e(jni, model_path("hybrid.gguf"));
    ASSERT_NE(e.h, 0);
    ASSERT_NE(e->c_c, nullptr);
    e.raw("Bonjour tout le monde", 0);  // hand-over fills the CPU context
    ASSERT_GE(seq_max(e->c_c), 0);
    Java_com_ydrela_llm_EngineJni_resetEmbeds(jni.env(), nullptr, e.h);
    EXPECT_EQ(seq_max(e->c_h), -1);
    EXPECT_EQ(seq_max(e->c_c), -1);

    spy_batches().clear();
    const long before = htp.computes();
    FakeFloats in{rows(3, 6)}, hidden{std::vector<float>(kEmbd, 7.0f)};
    ASSERT_EQ(e.prefill(in, 3, hidden), 0);
    // llama.cpp hands the device the batch thread count (left at its default) for several rows
    // and the context's own count, 8 on this context, for one (both bounded by the CPU mask)
    EXPECT_EQ(htp.last_threads(), yd_cap_threads(llama_context_default_params().n_threads_batch));
    FakeFloats step{rows(1, 7)}, logits{std::vector<float>(kVocab)}, h2{std::vector<float>(kEmbd)};
    ASSERT_EQ(e.step(step, logits, h2), 0);
    EXPECT_EQ(htp.last_threads(), yd_cap_threads(8));
    EXPECT_GT(htp.computes(), before);
    ASSERT_EQ(spy_batches().size(), 2u);
    for (const SpyBatch & b : spy_batches()) EXPECT_EQ(b.ctx, e->c_h);
    EXPECT_EQ(seq_max(e->c_h), 3);
    EXPECT_EQ(seq_max(e->c_c), -1);
    EXPECT_EQ(e->pos_embd, 4);
}

}  // namespace
