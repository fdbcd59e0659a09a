// Device choice with the stand-in Hexagon back-end: a device named "HTP0" (of GPU type) registered
// through the engine's own back-end library switch.
#include <cstring>

#include <unistd.h>

#include "ggml-backend.h"
#include "placement_support.h"

using namespace tts_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

long htp_computes() {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t d = ggml_backend_dev_get(i);
        if (std::strcmp(ggml_backend_dev_name(d), "HTP0") != 0) continue;
        auto fn = (long (*)())ggml_backend_reg_get_proc_address(ggml_backend_dev_backend_reg(d), "ydrela_htp_compute_count");
        return fn ? fn() : -1;
    }
    return -1;
}

TEST(TtsHtp, DevicesFromTheRegistry) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        bool use_htp;
        size_t cp_backends, decoder_backends;
        bool sched_set;
        bool runs_on_htp;  // a request computes graphs on HTP0
        int status;
        std::vector<std::string> messages;
        std::vector<std::string> absent;
    };
    const std::string stub = YDRELA_HTP_STUB;
    const Case cases[] = {
        // first: the engine loads the back-end library itself
        {"library_then_cpu", {{"YDTTS_VULKAN_LIB", stub.c_str()}}, false, 0, 1, true, false, 0,
         {"Vulkan backend chargé : " + stub + "\n", "talker: CPU\n"}, {"HTP backend initialisé"}},
        {"talker_on_htp", {}, true, 0, 1, true, true, 0, {"talker: HTP0 (GPU offload)\n"}, {"talker: CPU"}},
        // HTP0 has the GPU type but is never a GPU candidate
        {"htp_is_no_gpu_candidate", {{"YDTTS_TALKER_VULKAN", "1"}}, true, 0, 1, true, true, 0,
         {"talker: HTP0 (GPU offload)\n"}, {"GPU candidate found"}},
        {"cp_on_htp", {{"YDTTS_CP_HTP", "1"}, {"YDTTS_CP_SCHED", "1"}}, false, 2, 1, true, true, 0,
         {"CP: HTP backend initialisé\n"}, {}},
        // without the scheduler the code predictor keeps its weights where the CPU reads them
        {"cp_on_htp_no_sched", {{"YDTTS_CP_HTP", "1"}}, false, 2, 1, true, false, 0,
         {"CP: HTP backend initialisé\n", "cp_load_with_backends: sched OFF, poids en mémoire hôte (pas sur HTP0)\n"}, {}},
        // The decoder's early stages read a host copy of the device's weights and its vocoder
        // runs on the device through the scheduler it makes for them.
        {"decoder_on_htp", {{"YDTTS_DECODER_HTP", "1"}}, false, 0, 2, false, true, 0,
         {"decoder: HTP backend initialisé\n", "Decoder: sched créé (poids sur HTP0, hors mémoire hôte)\n"}, {}},
        {"decoder_device_list", {{"YDTTS_DECODER_VULKAN", "1"}}, false, 0, 1, false, false, 0,
         {"Devices enregistrés (2):\n  [0] CPU (type=0)\n  [1] HTP0 (type=1)\n"}, {"decoder: Vulkan"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<ScopedEnv>> env;
        env.emplace_back(new ScopedEnv("YDTTS_DECODER_SCHED", nullptr));
        for (auto& kv : c.env) env.emplace_back(new ScopedEnv(kv.first, kv.second));
        TtsEngineLoadCfg cfg = load_cfg(model_dir());
        cfg.use_htp = c.use_htp;
        cfg.cp_cache = true;
        CaptureStderr();
        TtsEngine* e = tts_engine_load(cfg);
        const std::string log = GetCapturedStderr();
        ASSERT_NE(e, nullptr) << log;
        EXPECT_EQ(e->cp.backends.size(), c.cp_backends);
        EXPECT_EQ(e->decoder.backends.size(), c.decoder_backends);
        EXPECT_EQ(std::getenv("YDTTS_DECODER_SCHED") != nullptr, c.sched_set);
        for (const auto& m : c.messages) EXPECT_TRUE(contains(log, m)) << m << " in:\n" << log;
        for (const auto& m : c.absent) EXPECT_FALSE(contains(log, m)) << m << " in:\n" << log;

        TempDir d;
        const long before = htp_computes();
        ASSERT_GE(before, 0) << "HTP0 registered";
        CaptureStderr();
        const TtsSynthesizeResult r = tts_engine_synthesize(e, greedy("Bonjour.", (d / "h.wav").c_str(), 3));
        const std::string rlog = GetCapturedStderr();
        EXPECT_EQ(r.status, c.status) << rlog;
        if (c.status == 0) {
            EXPECT_EQ(read_bytes(d / "h.wav").size(), 44u + 2u * 1920u * r.n_frames);
        } else {
            EXPECT_TRUE(contains(rlog, "tts_engine_synthesize: decoder FAIL (3 frames, 0 samples)\n")) << rlog;
            EXPECT_NE(access((d / "h.wav").c_str(), F_OK), 0);
            EXPECT_EQ(r.total_s, 0.0);
        }
        EXPECT_EQ(htp_computes() > before, c.runs_on_htp);
        tts_engine_free(e);
    }
}

// Each placement against the CPU run of the same request, with a prompt long enough (over 32
// rows) that llama.cpp would hand it to any GPU-type device it was allowed to use.
// An app may load and free engines many times: the library's devices are registered once.
TEST(TtsHtp, BackEndLibraryRegisteredOncePerProcess) {
    const std::string stub = YDRELA_HTP_STUB;
    ScopedEnv lib("YDTTS_VULKAN_LIB", stub.c_str());
    size_t devices[3] = {};
    for (size_t& n : devices) {
        CaptureStderr();
        TtsEngine* e = tts_engine_load(load_cfg(model_dir()));
        const std::string log = GetCapturedStderr();
        ASSERT_NE(e, nullptr) << log;
        EXPECT_TRUE(contains(log, "Vulkan backend chargé : " + stub + "\n")) << log;
        tts_engine_free(e);
        n = ggml_backend_dev_count();
    }
    EXPECT_EQ(devices[1], devices[0]);
    EXPECT_EQ(devices[2], devices[0]);
}

TEST(TtsHtp, PlacementsMatchTheCpuRun) {
    const std::string stub = YDRELA_HTP_STUB;
    const EnvList lib = {{"YDTTS_VULKAN_LIB", stub.c_str()}};
    const PlacedRun cpu = run_placed(lib, false, kLongText, 4);
    ASSERT_TRUE(cpu.loaded) << cpu.load_log;
    ASSERT_EQ(cpu.r.status, 0) << cpu.log;
    ASSERT_EQ(cpu.r.n_frames, 4);
    struct Case {
        const char* name;
        EnvList env;
        bool use_htp;
        bool device_works;
    };
    const Case cases[] = {
        // HTP0 is registered, but a talker placed on the CPU stays there whatever the batch size
        {"cpu_with_device_registered", {}, false, false},
        {"talker", {}, true, true},
        {"code_predictor_sched", {{"YDTTS_CP_HTP", "1"}, {"YDTTS_CP_SCHED", "1"}}, false, true},
        {"code_predictor_no_sched", {{"YDTTS_CP_HTP", "1"}}, false, false},
        {"decoder", {{"YDTTS_DECODER_HTP", "1"}}, false, true},
        {"all", {{"YDTTS_CP_HTP", "1"}, {"YDTTS_CP_SCHED", "1"}, {"YDTTS_DECODER_HTP", "1"}}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvList env = lib;
        env.insert(env.end(), c.env.begin(), c.env.end());
        const long before = htp_computes();
        const PlacedRun p = run_placed(env, c.use_htp, kLongText, 4);
        EXPECT_EQ(htp_computes() > before, c.device_works);
        // llama.cpp's own line: a talker context on the CPU keeps no buffer on a registered
        // GPU-type device, where it would send large batches
        EXPECT_EQ(contains(p.load_log, "HTP0 compute buffer"), c.use_htp) << p.load_log;
        expect_same_speech(cpu, p);
        print_times(c.name, cpu, p);
    }
}

// The recomputing code predictor runs on the CPU executor, which cannot read weights that the
// scheduler's device holds: the request fails with its own status instead of speaking zeros.
TEST(TtsHtp, CodePredictorThatCannotPredictFailsTheRequest) {
    const std::string stub = YDRELA_HTP_STUB;
    ScopedEnv lib("YDTTS_VULKAN_LIB", stub.c_str());
    ScopedEnv htp("YDTTS_CP_HTP", "1");
    ScopedEnv sched("YDTTS_CP_SCHED", "1");
    TtsEngineLoadCfg cfg = load_cfg(model_dir());
    cfg.cp_cache = false;
    CaptureStderr();
    TtsEngine* e = tts_engine_load(cfg);
    const std::string log = GetCapturedStderr();
    ASSERT_NE(e, nullptr) << log;
    TempDir d;
    CaptureStderr();
    const TtsSynthesizeResult r = tts_engine_synthesize(e, greedy("Bonjour.", (d / "h.wav").c_str(), 3));
    const std::string rlog = GetCapturedStderr();
    EXPECT_EQ(r.status, TTS_ERR_CP);
    EXPECT_TRUE(contains(rlog, "CP weights not in host memory (")) << rlog;
    EXPECT_TRUE(contains(rlog, "tts_engine_synthesize: code predictor FAIL at step 0\n")) << rlog;
    EXPECT_NE(access((d / "h.wav").c_str(), F_OK), 0);
    EXPECT_EQ(r.total_s, 0.0);
    tts_engine_free(e);
}

}  // namespace
