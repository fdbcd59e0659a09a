// Load, device policy, release and the handle checks of the language-model bridge.
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>

#include "llama_spy.h"
#include "yd_cpu.h"
#include "llm_support.h"

namespace {

std::string env_or(const char * name, const char * absent) {
    const char * v = std::getenv(name);
    return v ? v : absent;
}

// The architecture decides the environment the Hexagon back-end will see: a dense model turns the
// matrix unit off, a hybrid one leaves it as the process has it; every load asks for the GDN prefill.
struct ArchCase {
    const char * file;
    bool hybrid;
};

TEST(llm_load, ArchitectureDetectionSetsTheEnvironment) {
    const std::string not_gguf = testing::TempDir() + "/llm_not_a_model.gguf";
    std::ofstream(not_gguf) << "this is not a GGUF file\n";
    const ArchCase cases[] = {
        {"arch_qwen3next.gguf", true},          // exactly
        {"arch_contains_qwen3next.gguf", true},  // anywhere in the value
        {"arch_qwen35.gguf", true},             // exactly
        {"arch_qwen35_longer.gguf", false},     // begins with qwen35 only
        {"arch_qwen3.gguf", false},
        {"arch_missing.gguf", false},           // no general.architecture key
        {"arch_not_string.gguf", false},        // a key of another type is no architecture
        {"no_such_file.gguf", false},
        {nullptr, false},                       // not a GGUF file at all
    };
    FakeJni jni;
    for (const ArchCase & c : cases) {
        const std::string path = c.file ? model_path(c.file) : not_gguf;
        SCOPED_TRACE(path);
        setenv("GGML_HEXAGON_USE_HMX", "7", 1);
        unsetenv("GGML_HEXAGON_GDN_PREFILL");
        testing::internal::CaptureStderr();
        const jlong h = Java_com_ydrela_llm_EngineJni_load(jni.env(), nullptr, jni.str(path), 256);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(h, 0);  // none of these holds a loadable model
        EXPECT_EQ(env_or("GGML_HEXAGON_USE_HMX", "unset"), c.hybrid ? "7" : "0");
        EXPECT_EQ(env_or("GGML_HEXAGON_GDN_PREFILL", "unset"), "1");
        EXPECT_EQ(err.find("ydrela-engine:"), std::string::npos) << "a failed load writes no line of its own";
    }
}

TEST(llm_load, NullPathLoadsNothing) {
    FakeJni jni;
    setenv("GGML_HEXAGON_USE_HMX", "1", 1);
    EXPECT_EQ(Java_com_ydrela_llm_EngineJni_load(jni.env(), nullptr, nullptr, 256), 0);
    EXPECT_EQ(env_or("GGML_HEXAGON_USE_HMX", "unset"), "0");  // the empty architecture is dense
}

// What each policy builds, and the line it writes.
struct PolicyCase {
    const char * model;
    bool htp;
    bool expect_h, expect_c;
    int threads_h, threads_c;
    const char * line;
};

void PrintTo(const PolicyCase & c, std::ostream * os) { *os << c.model << (c.htp ? " with HTP0" : " on the CPU"); }

std::string policy_name(const testing::TestParamInfo<PolicyCase> & info) {
    std::string n = std::string(info.param.model).substr(0, std::string(info.param.model).find('.'));
    return n + (info.param.htp ? "_htp" : "_cpu");
}

class llm_policy : public testing::TestWithParam<PolicyCase> {};

TEST_P(llm_policy, BuildsTheRecordOfItsPolicy) {
    const PolicyCase & c = GetParam();
    HtpStub htp;
    if (c.htp) {
        ASSERT_TRUE(htp.load());
    }
    FakeJni jni;
    setenv("GGML_HEXAGON_USE_HMX", "7", 1);
    testing::internal::CaptureStderr();
    {
        Engine e(jni, model_path(c.model), 4096);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(e.h, 0);
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_EQ(e->m_h != nullptr, c.expect_h);
        EXPECT_EQ(e->c_h != nullptr, c.expect_h);
        EXPECT_EQ(e->m_c != nullptr, c.expect_c);
        EXPECT_EQ(e->c_c != nullptr, c.expect_c);
        if (e->c_h) {
            EXPECT_EQ(llama_n_threads(e->c_h), yd_cap_threads(c.threads_h));  // bounded by the CPU mask
        }
        if (e->c_c) {
            EXPECT_EQ(llama_n_threads(e->c_c), yd_cap_threads(c.threads_c));
        }
        for (llama_context * ctx : {e->c_h, e->c_c}) {
            if (!ctx) continue;
            EXPECT_EQ(llama_n_ctx(ctx), 4096u);
            EXPECT_EQ(llama_n_batch(ctx), 2048u);
            EXPECT_EQ(llama_n_threads_batch(ctx), yd_cap_threads(llama_context_default_params().n_threads_batch));
        }
        // settings without a getter, as llama.cpp reports them when it builds each context
        EXPECT_NE(err.find("flash_attn    = enabled"), std::string::npos);
        EXPECT_NE(err.find("K (f16)"), std::string::npos);
        EXPECT_NE(err.find("V (f16)"), std::string::npos);
        EXPECT_EQ(e->v, llama_model_get_vocab(e->m_h ? e->m_h : e->m_c));
        EXPECT_NE(e->s, nullptr);
        EXPECT_EQ(e->pos_embd, 0);
        EXPECT_EQ(Java_com_ydrela_llm_EngineJni_nEmbd(jni.env(), nullptr, e.h), 32);
        EXPECT_EQ(Java_com_ydrela_llm_EngineJni_nVocab(jni.env(), nullptr, e.h), 151936);
        EXPECT_EQ(env_or("GGML_HEXAGON_GDN_PREFILL", "unset"), "1");
        EXPECT_EQ(env_or("GGML_HEXAGON_USE_HMX", "unset"), std::string(c.model) == "hybrid.gguf" ? "7" : "0");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Policies, llm_policy,
    testing::Values(
        PolicyCase{"dense.gguf", false, false, true, 0, 4, "ydrela-engine: CPU pur (qwen2, pas de HTP)\n"},
        PolicyCase{"hybrid.gguf", false, false, true, 0, 4, "ydrela-engine: CPU pur (qwen3next, pas de HTP)\n"},
        PolicyCase{"dense.gguf", true, true, false, 4, 0,
                   "ydrela-engine: DENSE (qwen2) -> HTP contexte-unique, matmul HVX (HMX off)\n"},
        PolicyCase{"mrope.gguf", true, true, false, 4, 0,
                   "ydrela-engine: DENSE (qwen2vl) -> HTP contexte-unique, matmul HVX (HMX off)\n"},
        PolicyCase{"hybrid.gguf", true, true, true, 8, 4,
                   "ydrela-engine: HYBRIDE GDN (qwen3next) -> option C, prefill HTP+HMX / decode CPU\n"}),
    policy_name);

// The device must be named exactly "HTP0": the lookup is by name, not by type.
TEST(llm_load, OnlyTheDeviceNamedHtp0Counts) {
    HtpStub htp;
    ASSERT_TRUE(htp.load());
    bool found = false;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        found = found || std::string(ggml_backend_dev_name(ggml_backend_dev_get(i))) == "HTP0";
    }
    EXPECT_TRUE(found);
    htp.unload();
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        EXPECT_NE(std::string(ggml_backend_dev_name(ggml_backend_dev_get(i))), "HTP0");
    }
    FakeJni jni;
    testing::internal::CaptureStderr();
    Engine e(jni, model_path("dense.gguf"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ydrela-engine: CPU pur (qwen2, pas de HTP)\n"), std::string::npos);
}

// A context length the model cannot hold (negative, which llama.cpp would read as some four billion
// tokens, or beyond the training length, up to INT32_MAX that once reserved about 21 GB) fails the
// whole load before any context is made: everything already loaded is released, the handle is 0,
// and the one line says why. 0 (the training length) and the training length itself load.
TEST(llm_load, ContextLengthBeyondTheModelFailsTheLoad) {
    struct Case {
        const char * model;
        bool htp;
    };
    for (const Case & c : {Case{"dense.gguf", false}, Case{"dense.gguf", true}, Case{"hybrid.gguf", true}}) {
        HtpStub htp;
        if (c.htp) {
            ASSERT_TRUE(htp.load());
        }
        int32_t n_train = 0;
        {
            FakeJni jni;
            testing::internal::CaptureStderr();
            Engine e(jni, model_path(c.model), 0);
            testing::internal::GetCapturedStderr();
            ASSERT_NE(e.h, 0);
            n_train = llama_model_n_ctx_train(e->m_h ? e->m_h : e->m_c);
            EXPECT_EQ(llama_n_ctx(e->c_h ? e->c_h : e->c_c), static_cast<uint32_t>(n_train));
        }
        {
            FakeJni jni;
            testing::internal::CaptureStderr();
            Engine e(jni, model_path(c.model), n_train);
            testing::internal::GetCapturedStderr();
            EXPECT_NE(e.h, 0);
        }
        for (const jint nctx : {-1, INT32_MIN, n_train + 1, INT32_MAX}) {
            SCOPED_TRACE(std::string(c.model) + (c.htp ? " with HTP0" : " on the CPU") + ", nctx " + std::to_string(nctx));
            FakeJni jni;
            testing::internal::CaptureStderr();
            const jlong h = Java_com_ydrela_llm_EngineJni_load(jni.env(), nullptr, jni.str(model_path(c.model)), nctx);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(h, 0);
            const std::string line = "ydrela-engine: contexte de " + std::to_string(nctx) + " tokens refusé (le modèle en tient " +
                                     std::to_string(n_train) + ")\n";
            EXPECT_NE(err.find(line), std::string::npos) << err;
            EXPECT_EQ(err.find("ydrela-engine:"), err.rfind("ydrela-engine:")) << "one line only: " << err;
        }
    }
}

// A copy that does not load: the device copy falls back to the CPU policy (with its line, although
// the device exists); a hybrid engine whose CPU copy fails keeps the device pair alone and
// generates there, without hand-over; a CPU copy that fails under the CPU policy fails the load.
TEST(llm_load, CopyFailuresFollowThePolicy) {
    struct Case {
        const char * model;
        bool htp;
        SpyFailLoad fail;
        bool loads, has_h, has_c;
        const char * line;
    };
    const Case cases[] = {
        {"hybrid.gguf", true, SpyFailLoad::cpu_copy, true, true, false,
         "ydrela-engine: HYBRIDE GDN (qwen3next) -> option C, prefill HTP+HMX / decode CPU\n"},
        {"dense.gguf", true, SpyFailLoad::device_copy, true, false, true, "ydrela-engine: CPU pur (qwen2, pas de HTP)\n"},
        {"hybrid.gguf", true, SpyFailLoad::device_copy, true, false, true,
         "ydrela-engine: CPU pur (qwen3next, pas de HTP)\n"},
        {"dense.gguf", false, SpyFailLoad::cpu_copy, false, false, false, nullptr},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(std::string(c.model) + (c.fail == SpyFailLoad::cpu_copy ? ", CPU copy fails" : ", device copy fails"));
        const std::string prompt = "Il \xC3\xA9tait une fois";
        const std::string expected = reference_generate(model_path(c.model), prompt, 4);
        HtpStub htp;
        if (c.htp) {
            ASSERT_TRUE(htp.load());
        }
        FakeJni jni;
        spy_fail_load = c.fail;
        testing::internal::CaptureStderr();
        Engine e(jni, model_path(c.model));
        const std::string err = testing::internal::GetCapturedStderr();
        spy_fail_load = SpyFailLoad::none;
        ASSERT_EQ(e.h != 0, c.loads);
        if (!c.loads) {
            EXPECT_EQ(err.find("ydrela-engine:"), std::string::npos);
            continue;
        }
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_EQ(e->c_h != nullptr, c.has_h);
        EXPECT_EQ(e->m_c != nullptr, c.has_c);
        EXPECT_EQ(e->c_c != nullptr, c.has_c);
        EXPECT_EQ(Java_com_ydrela_llm_EngineJni_nVocab(jni.env(), nullptr, e.h), 151936);
        EXPECT_EQ(Java_com_ydrela_llm_EngineJni_nEmbd(jni.env(), nullptr, e.h), 32);
        spy_batches().clear();
        EXPECT_EQ(e.raw(prompt, 4), expected);
        llama_context * only = e->c_h ? e->c_h : e->c_c;
        for (const SpyBatch & b : spy_batches()) EXPECT_EQ(b.ctx, only);
    }
}

// Handles that are 0, freed, or never came from load never reach a record.
TEST(llm_load, DeadHandlesAreHarmless) {
    FakeJni jni;
    JNIEnv * env = jni.env();
    jlong freed = Java_com_ydrela_llm_EngineJni_load(env, nullptr, jni.str(model_path("echo.gguf")), 256);
    ASSERT_NE(freed, 0);
    Java_com_ydrela_llm_EngineJni_free(env, nullptr, freed);
    YdEngine stranger;
    const jlong bogus = static_cast<jlong>(reinterpret_cast<intptr_t>(&stranger));
    for (jlong h : {jlong(0), freed, bogus}) {
        SCOPED_TRACE(h);
        FakeFloats in{std::vector<float>(32, 1.0f)}, logits{std::vector<float>(151936, 9.0f)},
            hidden{std::vector<float>(32, 9.0f)};
        EXPECT_EQ(Java_com_ydrela_llm_EngineJni_nEmbd(env, nullptr, h), 0);
        EXPECT_EQ(Java_com_ydrela_llm_EngineJni_nVocab(env, nullptr, h), 0);
        EXPECT_EQ(FakeJni::text(Java_com_ydrela_llm_EngineJni_generate(env, nullptr, h, jni.str("s"), jni.str("u"), 4)),
                  "");
        EXPECT_EQ(FakeJni::text(Java_com_ydrela_llm_EngineJni_generateRaw(env, nullptr, h, jni.str("p"), 4)), "");
        EXPECT_EQ(Java_com_ydrela_llm_EngineJni_prefillEmbeds(env, nullptr, h, jarr(in), 1, jarr(hidden)),
                  YD_EMBD_NO_ENGINE);
        EXPECT_EQ(Java_com_ydrela_llm_EngineJni_decodeEmbed(env, nullptr, h, jarr(in), jarr(logits), jarr(hidden)),
                  YD_EMBD_NO_ENGINE);
        Java_com_ydrela_llm_EngineJni_reset(env, nullptr, h);
        Java_com_ydrela_llm_EngineJni_resetEmbeds(env, nullptr, h);
        Java_com_ydrela_llm_EngineJni_free(env, nullptr, h);
        EXPECT_EQ(in.borrowed + hidden.region_writes + logits.region_writes, 0);
    }
    EXPECT_EQ(jni.strings_borrowed, jni.strings_released);
}

}  // namespace
