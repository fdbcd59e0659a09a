// Decoder loading, refusals, causality, scheduler path, clamping and the environment switches.
// The numeric comparison with the float64 reference lives in test_decoder_ref.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "decoder.h"
#include "decoder_fixture.h"
#include "ggml-cpu.h"
#include "scoped_env.h"

using ydrela::tts::Decoder;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// The first T' frames of a codebook-major matrix of T frames.
std::vector<int> prefix(const std::vector<int>& c, int T, int Tp) {
    std::vector<int> p((size_t)16 * Tp);
    for (int q = 0; q < 16; ++q)
        for (int t = 0; t < Tp; ++t) p[(size_t)q * Tp + t] = c[(size_t)q * T + t];
    return p;
}

int count(const std::string& s, const std::string& needle) {
    int n = 0;
    for (size_t i = s.find(needle); i != std::string::npos; i = s.find(needle, i + 1)) ++n;
    return n;
}


class decoder_unit : public testing::Test {
protected:
    void SetUp() override {
        unsetenv("YDTTS_DECODER_SCHED");
        unsetenv("YDTTS_DECODER_PROFILE");
        unsetenv("DECODER_DEBUG_DUMP_DIR");
        setenv("GGML_NUM_THREADS", "2", 1);
    }
};

}  // namespace

// ---- loading -------------------------------------------------------------------------------

TEST_F(decoder_unit, LoadFailuresAreReportedAndReleasable) {
    struct Case {
        const char* what;
        std::string path;
        bool with_backends;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing file", fx("absent.gguf"), false, "Decoder::load failed to open " + fx("absent.gguf") + "\n"},
        {"no tensor", fx("no_tensors.gguf"), false, "Decoder::load: failed to allocate backend buffer\n"},
        {"int key stored as i32", fx("key_i32.gguf"), false, "Decoder::load: key qwen3-tts-decoder-12hz.latent_dim is not u32\n"},
        {"no Snake pair", fx("nosnake.gguf"), true, "load_with_backends: snake buf_const alloc FAIL\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Decoder d;
        ggml_backend_t cpu = ggml_backend_cpu_init();
        CaptureStderr();
        const bool ok = c.with_backends ? d.load_with_backends(c.path, {cpu}) : d.load(c.path);
        const std::string err = GetCapturedStderr();
        EXPECT_FALSE(ok);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        d.unload();
        d.unload();
        ggml_backend_free(cpu);
    }
    Decoder d;
    CaptureStderr();
    EXPECT_FALSE(d.load_with_backends(fx("small_f32.gguf"), {}));
    EXPECT_EQ(GetCapturedStderr(), "load_with_backends: empty backend list\n");
}

TEST_F(decoder_unit, MissingKeysKeepDefaults) {
    Decoder d;
    EXPECT_EQ(d.cfg.latent_dim, 0);
    EXPECT_TRUE(d.cfg.upsample_rates.empty());
    CaptureStderr();
    ASSERT_TRUE(d.load(fx("nokeys.gguf")));
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("Decoder loaded : 187 tensors, total_upsample=1920 (buf_w "), std::string::npos) << err;
    EXPECT_NE(err.find(" MB, CPU_Mapped)\n"), std::string::npos) << err;  // the weights used in the file
    const auto& c = d.cfg;
    EXPECT_EQ(c.latent_dim, 1024);
    EXPECT_EQ(c.codebook_dim, 512);
    EXPECT_EQ(c.codebook_size, 2048);
    EXPECT_EQ(c.decoder_dim, 1536);
    EXPECT_EQ(c.hidden_size, 512);
    EXPECT_EQ(c.intermediate_size, 1024);
    EXPECT_EQ(c.num_attention_heads, 16);
    EXPECT_EQ(c.head_dim, 64);
    EXPECT_EQ(c.num_hidden_layers, 8);
    EXPECT_EQ(c.num_quantizers, 16);
    EXPECT_EQ(c.upsample_rates, (std::vector<int>{8, 5, 4, 3}));
    EXPECT_EQ(c.upsampling_ratios, (std::vector<int>{2, 2}));
    EXPECT_FLOAT_EQ(c.layer_scale_initial, 0.01f);
    EXPECT_FLOAT_EQ(c.rope_theta, 10000.0f);
    EXPECT_FLOAT_EQ(c.rms_norm_eps, 1e-5f);
    EXPECT_EQ(c.total_upsample, 1920);
    // The small weights contradict the default widths: forward refuses instead of reading past them.
    CaptureStderr();
    EXPECT_TRUE(d.forward(codes_for(2), 2).empty());
    EXPECT_NE(GetCapturedStderr().find("Decoder::forward: weight quantizer.rvq_first.output_proj.weight has an unexpected shape [1,8,12]\n"),
              std::string::npos);
    d.unload();
}

TEST_F(decoder_unit, SnakePairsAndSchedulerSwitch) {
    struct Case {
        const char* model;
        const char* sched_env;
        size_t pairs;
        bool sched;
    };
    // 29 activations; the lonely model loses one beta, and its ".alpha"/".beta" pair has no name.
    const Case cases[] = {
        {"small_f32.gguf", nullptr, 29, false}, {"small_f32.gguf", "0", 29, false}, {"small_f32.gguf", "abc", 29, false},
        {"small_f32.gguf", "1", 29, true},     {"lonely_snake.gguf", "1", 28, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " YDTTS_DECODER_SCHED=" + (c.sched_env ? c.sched_env : "(unset)"));
        ScopedEnv env("YDTTS_DECODER_SCHED", c.sched_env);
        ggml_backend_t cpu = ggml_backend_cpu_init();
        Decoder d;
        CaptureStderr();
        ASSERT_TRUE(d.load_with_backends(fx(c.model), {cpu}));
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(d.snake_consts.size(), c.pairs);
        EXPECT_NE(err.find("Decoder: " + std::to_string(c.pairs) + " snake constants pré-calculées (buf_const "), std::string::npos) << err;
        EXPECT_EQ(d.sched != nullptr, c.sched);
        EXPECT_NE(err.find(c.sched ? "Decoder: sched créé (refactor stages requis, YDTTS_DECODER_SCHED=1)\n"
                                   : "Decoder: poids sur CPU, compute CPU pur (sched OFF)\n"),
                  std::string::npos)
            << err;
        // a_eff = exp(alpha), inv_b = 1 / (exp(beta) + 1e-9), single precision
        const auto& k = d.snake_consts.at("decoder.final_act");
        std::vector<float> alpha(6), beta(6), a(6), ib(6);
        ggml_backend_tensor_get(d.tensors.at("decoder.final_act.alpha"), alpha.data(), 0, 24);
        ggml_backend_tensor_get(d.tensors.at("decoder.final_act.beta"), beta.data(), 0, 24);
        ggml_backend_tensor_get(k.first, a.data(), 0, 24);
        ggml_backend_tensor_get(k.second, ib.data(), 0, 24);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(a[i], std::exp(alpha[i]));
            EXPECT_EQ(ib[i], 1.0f / (std::exp(beta[i]) + 1e-9f));
        }
        d.unload();
        // not owned: the back-end outlives unload
        EXPECT_STREQ(ggml_backend_name(cpu), "CPU");
        ggml_backend_free(cpu);
    }
}

TEST_F(decoder_unit, SecondLoadIsRefusedAndUnloadIsIdempotent) {
    Decoder d;
    d.unload();
    CaptureStderr();
    ASSERT_TRUE(d.load(fx("small_f32.gguf")));
    EXPECT_FALSE(d.load(fx("small_f32.gguf")));
    EXPECT_NE(GetCapturedStderr().find("Decoder::load: decoder already holds a model, unload it first\n"), std::string::npos);
    EXPECT_EQ(d.forward(codes_for(1), 1).size(), 1920u);
    d.unload();
    EXPECT_TRUE(d.tensors.empty());
    EXPECT_EQ(d.buf_w, nullptr);
    d.unload();
    CaptureStderr();
    ASSERT_TRUE(d.load(fx("small_f32.gguf")));
    GetCapturedStderr();
    EXPECT_TRUE(d.test_quantizer(codes_for(1), 1).empty());
    d.unload();
}

// ---- forward refusals ------------------------------------------------------------------------

TEST_F(decoder_unit, MalformedInputOrModelGivesAnEmptyResultAndOneLine) {
    struct Case {
        const char* what;
        const char* model;  // nullptr: never loaded
        std::function<void(std::vector<int>&, int&)> mutate;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"negative T", "small_f32.gguf", [](std::vector<int>& c, int& T) { c.clear(); T = -3; },
         "Decoder::forward: negative T=-3\n"},
        {"codes not 16 x T", "small_f32.gguf", [](std::vector<int>& c, int&) { c.pop_back(); },
         "Decoder::forward: 47 codes for T=3, expected 16 x T = 48\n"},
        {"code past its table", "small_f32.gguf", [](std::vector<int>& c, int& T) { c[(size_t)5 * T + 2] = 2048; },
         "Decoder::forward: code 2048 of codebook 5 at frame 2 outside 0..2047\n"},
        {"negative code", "small_f32.gguf", [](std::vector<int>& c, int&) { c[0] = -1; },
         "Decoder::forward: code -1 of codebook 0 at frame 0 outside 0..2047\n"},
        {"not loaded", nullptr, [](std::vector<int>&, int&) {}, "Decoder::forward: decoder not loaded\n"},
        {"missing weight", "missing_weight.gguf", [](std::vector<int>&, int&) {},
         "Decoder::forward: weight pre_transformer.norm.weight missing\n"},
        {"mis-shaped weight", "misshaped.gguf", [](std::vector<int>&, int&) {},
         "Decoder::forward: weight decoder.block.1.block.3.conv1.conv.weight has an unexpected shape [5,10,10]\n"},
        {"Snake parameter not F32", "badsnake_f16.gguf", [](std::vector<int>&, int&) {},
         "Decoder::forward: weight decoder.block.0.block.0.alpha has type f16 (F32 expected)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Decoder d;
        if (c.model) {
            CaptureStderr();
            ASSERT_TRUE(d.load(fx(c.model)));
            GetCapturedStderr();
        }
        int T = 3;
        std::vector<int> codes = codes_for(T);
        c.mutate(codes, T);
        CaptureStderr();
        EXPECT_TRUE(d.forward(codes, T).empty());
        EXPECT_EQ(GetCapturedStderr(), c.message);
        d.unload();
    }
}

TEST_F(decoder_unit, ZeroFramesGiveNothingAndPrintNothing) {
    Decoder d;
    CaptureStderr();
    EXPECT_TRUE(d.forward({}, 0).empty());  // even unloaded
    ASSERT_TRUE(d.load(fx("small_f32.gguf")));
    GetCapturedStderr();
    ScopedEnv prof("YDTTS_DECODER_PROFILE", "1");
    ScopedEnv dump("DECODER_DEBUG_DUMP_DIR", "/nonexistent-dir");
    CaptureStderr();
    EXPECT_TRUE(d.forward({}, 0).empty());
    EXPECT_EQ(GetCapturedStderr(), "");
    d.unload();
}

// ---- numerics that need no reference ----------------------------------------------------------

// A prefix of frames decodes to a prefix of samples. The longer call multiplies larger matrices,
// whose blocking may order the single-precision sums differently: 1e-5 is far above that noise
// (about 1e-6 here) and far below what one look-ahead frame changes (1e-2 and more).
TEST_F(decoder_unit, PrefixDecodesToLeadingSamples) {
    for (const char* model : {"small_f32.gguf", "small_f16.gguf"}) {
        SCOPED_TRACE(model);
        Decoder d;
        CaptureStderr();
        ASSERT_TRUE(d.load(fx(model)));
        GetCapturedStderr();
        const int T = 37;
        const std::vector<int> all = codes_for(T, 5);
        const std::vector<float> full = d.forward(all, T);
        ASSERT_EQ(full.size(), 1920u * T);
        for (int Tp : {1, 5, 20}) {
            const std::vector<float> part = d.forward(prefix(all, T, Tp), Tp);
            ASSERT_EQ(part.size(), 1920u * Tp);
            double worst = 0;
            for (size_t i = 0; i < part.size(); ++i) worst = std::max(worst, (double)std::fabs(part[i] - full[i]));
            EXPECT_LE(worst, 1e-5) << "T'=" << Tp;
        }
        // and a change in the last frame leaves every earlier sample alone
        std::vector<int> changed = all;
        for (int q = 0; q < 16; ++q) changed[(size_t)q * T + T - 1] = 2047 - changed[(size_t)q * T + T - 1];
        const std::vector<float> other = d.forward(changed, T);
        double before = 0, after = 0;
        for (size_t i = 0; i < other.size(); ++i) {
            double& worst = i < 1920u * (T - 1) ? before : after;
            worst = std::max(worst, (double)std::fabs(other[i] - full[i]));
        }
        EXPECT_LE(before, 1e-5);
        EXPECT_GT(after, 1e-3);
        d.unload();
    }
}

// Both vocoders run the same arithmetic on the CPU here; the scheduler path's constants are the
// load-time ones. Allowed gap: 1e-6, rounding noise of a different thread split at most.
TEST_F(decoder_unit, SchedulerVocoderMatchesCpuVocoder) {
    const int T = 6;
    const std::vector<int> codes = codes_for(T, 9);
    Decoder cpu_dec;
    CaptureStderr();
    ASSERT_TRUE(cpu_dec.load(fx("small_f32.gguf")));
    const std::vector<float> a = cpu_dec.forward(codes, T);
    cpu_dec.unload();
    ScopedEnv env("YDTTS_DECODER_SCHED", "1");
    Decoder s;
    s.owns_backends = true;
    ASSERT_TRUE(s.load_with_backends(fx("small_f32.gguf"), {ggml_backend_cpu_init()}));
    GetCapturedStderr();
    ASSERT_NE(s.sched, nullptr);
    const std::vector<float> b = s.forward(codes, T);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-6) << i;

    // Without the constants of one prefix, that activation is skipped with one line per call.
    s.snake_consts.erase("decoder.block.2.block.3.act1");
    for (int call = 0; call < 2; ++call) {
        CaptureStderr();
        const std::vector<float> c = s.forward(codes, T);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(c.size(), 1920u * T);
        EXPECT_EQ(err, "bigvgan_sched: snake const not found for decoder.block.2.block.3.act1\n");
        double gap = 0;
        for (size_t i = 0; i < c.size(); ++i) gap = std::max(gap, (double)std::fabs(c[i] - a[i]));
        EXPECT_GT(gap, 1e-4);
    }
    s.unload();
}

#ifdef YDRELA_HTP_STUB
// A first back-end whose buffers the CPU cannot read (the HTP0 stand-in): stages 1-4 read a host
// copy of their weights, the vocoder reads the device's through a scheduler made for it, and the
// samples are the CPU decoder's within the gap between the fused and plain vocoder forms (1e-5,
// see FusedKernelsMatchPlainOperations).
TEST_F(decoder_unit, DeviceWeightsDecodeLikeTheCpu) {
    const int T = 5;
    const std::vector<int> codes = codes_for(T, 4);
    Decoder cpu_dec;
    CaptureStderr();
    ASSERT_TRUE(cpu_dec.load(fx("small_f32.gguf")));
    GetCapturedStderr();
    const std::vector<float> a = cpu_dec.forward(codes, T);
    cpu_dec.unload();

    ggml_backend_reg_t reg = ggml_backend_load(YDRELA_HTP_STUB);
    ASSERT_NE(reg, nullptr);
    ggml_backend_dev_t dev = ggml_backend_reg_dev_get(reg, 0);
    auto computes = (long (*)())ggml_backend_reg_get_proc_address(reg, "ydrela_htp_compute_count");
    ASSERT_NE(computes, nullptr);

    Decoder d;
    d.owns_backends = true;
    CaptureStderr();
    ASSERT_TRUE(d.load_with_backends(fx("small_f32.gguf"), {ggml_backend_dev_init(dev, nullptr), ggml_backend_cpu_init()}));
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("Decoder: sched créé (poids sur HTP0, hors mémoire hôte)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("poids des étapes 1-4 copiés en mémoire hôte"), std::string::npos) << log;
    ASSERT_NE(d.sched, nullptr);
    EXPECT_FALSE(ggml_backend_buffer_is_host(d.buf_w));
    ASSERT_FALSE(d.host_tensors.empty());
    for (const auto& kv : d.host_tensors) {
        EXPECT_NE(kv.first.rfind("decoder.", 0), 0u) << kv.first;  // the vocoder's stay on the device
        EXPECT_TRUE(ggml_backend_buffer_is_host(kv.second->buffer)) << kv.first;
    }
    EXPECT_TRUE(d.host_tensors.count("pre_transformer.0.attn.q.weight"));
    // only the weights the CPU reads are rearranged at load: the vocoder's stay on the device
    EXPECT_EQ(d.convtr_wp.size(), 2u);
    for (const auto& kv : d.convtr_wp) EXPECT_EQ(kv.first.rfind("upsample.", 0), 0u) << kv.first;
    const long before = computes();
    CaptureStderr();
    const std::vector<float> b = d.forward(codes, T);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_GT(computes(), before);  // the vocoder ran on the device
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-5) << i;
    d.unload();
    EXPECT_TRUE(d.host_tensors.empty());
    EXPECT_TRUE(d.convtr_wp.empty());

    // Loaded into the device's memory with no scheduler, nothing could run the vocoder: refused.
    Decoder n;
    CaptureStderr();
    ASSERT_TRUE(n.load_with_buft(fx("small_f32.gguf"), ggml_backend_dev_buffer_type(dev)));
    GetCapturedStderr();
    CaptureStderr();
    EXPECT_TRUE(n.forward(codes, T).empty());
    EXPECT_EQ(GetCapturedStderr(), "Decoder::forward: weights are not in host memory\n");
    n.unload();
}
#endif

// The fused CPU kernels against the plain ggml operations that other back-ends take: same
// single-precision element-wise operations in the same order; the matrix products take their
// operands the other way round, which orders their sums differently (about 1e-7 relative), and
// some 45 layers carry that to a few 1e-6 on the samples. 1e-5 stays far below what a wrong tap,
// stride, bias or constant changes (1e-3 and more). At T = 100 the last vocoder block's
// convolutions are made in two time chunks, which the plain form never does.
TEST_F(decoder_unit, FusedKernelsMatchPlainOperations) {
    for (const char* model : {"small_f32.gguf", "small_f16.gguf"}) {
        SCOPED_TRACE(model);
        Decoder d;
        CaptureStderr();
        ASSERT_TRUE(d.load(fx(model)));
        GetCapturedStderr();
        const int T = 100;
        const std::vector<int> codes = codes_for(T, 11);
        const std::vector<float> fused = d.forward(codes, T);
        ydrela::tts::decoder_use_fused_kernels(false);
        const std::vector<float> plain = d.forward(codes, T);
        ydrela::tts::decoder_use_fused_kernels(true);
        ASSERT_EQ(fused.size(), 1920u * T);
        ASSERT_EQ(plain.size(), fused.size());
        for (size_t i = 0; i < fused.size(); ++i) ASSERT_NEAR(fused[i], plain[i], 1e-5) << i;
        d.unload();
    }
}

// The transposed convolutions' weights rearranged once at load give the very samples of the graphs
// that rearrange them at every call, F32 and F16 weights, CPU and scheduler vocoders.
TEST_F(decoder_unit, WeightsRearrangedAtLoadDecodeLikePerCall) {
    const int T = 7;
    const std::vector<int> codes = codes_for(T, 3);
    for (const char* model : {"small_f32.gguf", "small_f16.gguf"}) {
        for (bool sched : {false, true}) {
            SCOPED_TRACE(std::string(model) + (sched ? " scheduler" : " cpu"));
            ScopedEnv env("YDTTS_DECODER_SCHED", sched ? "1" : "0");
            Decoder d;
            d.owns_backends = true;
            CaptureStderr();
            ASSERT_TRUE(sched ? d.load_with_backends(fx(model), {ggml_backend_cpu_init()}) : d.load(fx(model)));
            GetCapturedStderr();
            ASSERT_EQ(d.sched != nullptr, sched);
            EXPECT_EQ(d.convtr_wp.size(), 6u);
            for (const char* name : {"upsample.0.convtr.weight", "upsample.1.convtr.weight",
                                     "decoder.block.0.block.1.conv.weight", "decoder.block.3.block.1.conv.weight"})
                EXPECT_NE(d.convtr_weight(name), nullptr) << name;
            const std::vector<float> once = d.forward(codes, T);
            d.convtr_wp.clear();  // the graphs rearrange the weights themselves again
            const std::vector<float> per_call = d.forward(codes, T);
            ASSERT_EQ(once.size(), 1920u * T);
            ASSERT_EQ(per_call.size(), once.size());
            EXPECT_EQ(std::memcmp(once.data(), per_call.data(), once.size() * sizeof(float)), 0);
            d.unload();
        }
    }
}

// The same tensors in another order or alignment (tests/fixtures/gen_layouts.py) decode to the very
// samples of the generator's own file, on the CPU path and through the scheduler; misaligned data
// takes a copy instead of the mapping.
TEST_F(decoder_unit, EveryLayoutDecodesTheSameSamples) {
    const char* root = std::getenv("YDRELA_FIXTURES");
    const std::string dir = std::string(root ? root : ".") + "/layouts-cp1-dec1-spk2-v1/decoder/";
    const int T = 5;
    const std::vector<int> codes = codes_for(T, 4);
    for (bool sched : {false, true}) {
        ScopedEnv env("YDTTS_DECODER_SCHED", sched ? "1" : "0");
        std::vector<float> want;
        for (const char* layout : {"original", "reversed", "split", "align1", "align64k"}) {
            SCOPED_TRACE(std::string(layout) + (sched ? " scheduler" : " cpu"));
            Decoder d;
            d.owns_backends = true;
            CaptureStderr();
            const std::string path = dir + layout + ".gguf";
            const bool ok = sched ? d.load_with_backends(path, {ggml_backend_cpu_init()}) : d.load(path);
            GetCapturedStderr();
            ASSERT_TRUE(ok);
            const std::vector<float> got = d.forward(codes, T);
            ASSERT_EQ(got.size(), 1920u * T);
            if (want.empty()) want = got;
            EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
            d.unload();
        }
    }
}

// A layer count read from the file sizes the transformer's graph: 400 layers decode.
TEST_F(decoder_unit, ManyLayersDecode) {
    const char* root = std::getenv("YDRELA_FIXTURES");
    const std::string path = std::string(root ? root : ".") + "/layouts-cp1-dec1-spk2-v1/decoder/layers400.gguf";
    Decoder d;
    CaptureStderr();
    ASSERT_TRUE(d.load(path));
    const std::vector<float> got = d.forward(codes_for(2, 5), 2);
    GetCapturedStderr();
    ASSERT_EQ(got.size(), 1920u * 2);
    for (float s : got) ASSERT_TRUE(std::isfinite(s));
    d.unload();
}

// The last convolution forced to a constant: above 1 -> 1, below -1 -> -1, NaN stays NaN.
TEST_F(decoder_unit, SamplesAreClampedAndNaNPassesThrough) {
    Decoder d;
    CaptureStderr();
    ASSERT_TRUE(d.load(fx("small_f32.gguf")));
    GetCapturedStderr();
    ggml_tensor* W = d.tensors.at("decoder.final_conv.weight");
    ggml_tensor* b = d.tensors.at("decoder.final_conv.bias");
    std::vector<float> zeros((size_t)ggml_nelements(W), 0.0f);
    ggml_backend_tensor_set(W, zeros.data(), 0, ggml_nbytes(W));
    const float cases[][2] = {{1.5f, 1.0f}, {-2.0f, -1.0f}, {0.25f, 0.25f}, {NAN, NAN}};
    for (const auto& c : cases) {
        const float bias[2] = {c[0], 7.0f};  // channel 1 is never a sample
        ggml_backend_tensor_set(b, bias, 0, sizeof bias);
        const std::vector<float> out = d.forward(codes_for(2), 2);
        ASSERT_EQ(out.size(), 3840u);
        for (float s : out) {
            if (std::isnan(c[1])) ASSERT_TRUE(std::isnan(s));
            else ASSERT_EQ(s, c[1]);
        }
    }
    d.unload();
}

// ---- environment ---------------------------------------------------------------------------

TEST_F(decoder_unit, ProfileLine) {
    Decoder d;
    CaptureStderr();
    ASSERT_TRUE(d.load(fx("small_f32.gguf")));
    GetCapturedStderr();
    for (const char* v : {"0", "1"}) {
        ScopedEnv env("YDTTS_DECODER_PROFILE", v);
        CaptureStderr();
        EXPECT_EQ(d.forward(codes_for(2), 2).size(), 3840u);
        const std::string err = GetCapturedStderr();
        if (v[0] == '0') {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(count(err, "\n"), 1);
            EXPECT_EQ(err.rfind("decoder: T=2  total=", 0), 0u) << err;
            EXPECT_NE(err.find("s  quant="), std::string::npos) << err;
            for (const char* k : {" preconv=", " pretr=", " upsample=", " bigvgan="}) EXPECT_NE(err.find(k), std::string::npos) << k;
        }
    }
    d.unload();
}

TEST_F(decoder_unit, DebugDumps) {
    Decoder d;
    CaptureStderr();
    ASSERT_TRUE(d.load(fx("small_f32.gguf")));
    GetCapturedStderr();
    const int T = 3;
    const std::vector<float> plain = d.forward(codes_for(T), T);
    {
        ScopedEnv env("DECODER_DEBUG_DUMP_DIR", "/nonexistent-dir");
        CaptureStderr();
        EXPECT_EQ(d.forward(codes_for(T), T), plain);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(count(err, "debug_dump: cannot open /nonexistent-dir/"), 5) << err;
        EXPECT_EQ(count(err, "  dump:"), 0) << err;
        EXPECT_NE(err.find("debug_dump: cannot open /nonexistent-dir/stage4_upsample.bin\n"), std::string::npos);
    }
    char tmpl[] = "/tmp/decoder_dumpXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
        ScopedEnv env("DECODER_DEBUG_DUMP_DIR", dir.c_str());
        CaptureStderr();
        EXPECT_EQ(d.forward(codes_for(T), T), plain);
        const std::string err = GetCapturedStderr();
        EXPECT_NE(err.find("debug dump: " + dir + "/stage1_quantizer.bin (36 floats)\n"), std::string::npos) << err;
        EXPECT_NE(err.find("debug dump: " + dir + "/stage4_upsample.bin (192 floats)\n"), std::string::npos) << err;
        EXPECT_NE(err.find("debug dump: " + dir + "/stage5_wav.bin (5760 floats)\n"), std::string::npos) << err;
        EXPECT_NE(err.find("  dump: " + dir + "/q_sum_rest.bin ne=[8,3] (24 floats)\n"), std::string::npos) << err;
        EXPECT_NE(err.find("  dump: " + dir + "/q_out_first.bin ne=[12,3] (36 floats)\n"), std::string::npos) << err;
    }
    struct Size { const char* name; long bytes; };
    for (const Size& s : {Size{"stage1_quantizer", 36 * 4}, Size{"stage2_pre_conv", 48 * 4}, Size{"stage3_pre_transformer", 48 * 4},
                          Size{"stage4_upsample", 192 * 4}, Size{"stage5_wav", 5760 * 4}, Size{"q_sum_first", 24 * 4},
                          Size{"q_out_rest", 36 * 4}}) {
        const std::string p = dir + "/" + s.name + ".bin";
        FILE* f = std::fopen(p.c_str(), "rb");
        ASSERT_NE(f, nullptr) << p;
        std::fseek(f, 0, SEEK_END);
        EXPECT_EQ(std::ftell(f), s.bytes) << p;
        std::fclose(f);
        std::remove(p.c_str());
    }
    for (const char* n : {"q_sum_rest", "q_out_first"}) std::remove((dir + "/" + n + ".bin").c_str());
    rmdir(dir.c_str());
    d.unload();
}
