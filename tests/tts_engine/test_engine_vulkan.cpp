// The synthesis engine with ggml's real Vulkan back-end (on lavapipe here): each device placement
// against the CPU run of the same request. Registered only when the set-up built the back-end.
#include "placement_support.h"

#include <ggml-backend.h>

using namespace tts_test;

namespace {

constexpr const char* kShortText = "Bonjour.";
constexpr int kFrames = 4;

std::string vulkan_lib() {
    const char* p = std::getenv("YDTTS_VULKAN_LIB");
    return p ? p : "";
}

// The CPU run every placement is compared with (the back-end registered, nothing placed on it).
PlacedRun cpu_run(const char* text, bool fa, const EnvList& both = {}) {
    EnvList env = {{"YDTTS_TALKER_FA", fa ? "1" : "0"}};
    env.insert(env.end(), both.begin(), both.end());
    PlacedRun r = run_placed(env, false, text, kFrames);
    EXPECT_TRUE(r.loaded) << r.load_log;
    EXPECT_EQ(r.r.status, 0) << r.log;
    EXPECT_TRUE(contains(r.load_log, "Vulkan backend chargé : " + vulkan_lib() + "\n")) << r.load_log;
    EXPECT_TRUE(contains(r.load_log, "talker: CPU\n")) << r.load_log;
    // llama.cpp's own line: the talker context keeps no buffer on the GPU, where it would send
    // large batches
    EXPECT_FALSE(contains(r.load_log, "Vulkan0 compute buffer")) << r.load_log;
    return r;
}

struct Placement {
    const char* name;
    EnvList env;
    const char* text;
    bool fa;
    std::vector<std::string> lines;  // load lines that show the placement
    EnvList both = {};                 // settings of the CPU run and the placed run alike
};

void expect_placements_match(const std::vector<Placement>& cases) {
    for (const Placement& c : cases) {
        SCOPED_TRACE(c.name);
        const PlacedRun cpu = cpu_run(c.text, c.fa, c.both);
        EnvList env = {{"YDTTS_TALKER_FA", c.fa ? "1" : "0"}};
        env.insert(env.end(), c.both.begin(), c.both.end());
        env.insert(env.end(), c.env.begin(), c.env.end());
        const PlacedRun p = run_placed(env, false, c.text, kFrames);
        for (const auto& l : c.lines) EXPECT_TRUE(contains(p.load_log, l)) << l << " in:\n" << p.load_log;
        expect_same_speech(cpu, p);
        print_times(c.name, cpu, p);
    }
}

// Runs first in the process: the plain CPU run before the back-end is registered, then the same
// request with it registered. llama.cpp used to hand a CPU-placed talker's long prompt to the GPU.
TEST(TtsVulkan, TalkerOnTheCpuStaysThere) {
    ASSERT_FALSE(vulkan_lib().empty()) << "the test's environment names the back-end library";
    const PlacedRun alone = [] {
        ScopedEnv unset("YDTTS_VULKAN_LIB", nullptr);
        return run_placed({}, false, kLongText, kFrames);
    }();
    ASSERT_TRUE(alone.loaded) << alone.load_log;
    ASSERT_EQ(alone.r.status, 0) << alone.log;
    ASSERT_EQ(alone.r.n_frames, kFrames);
    expect_same_speech(alone, cpu_run(kLongText, false));
}

// Prompts on both sides of 32 rows (where llama.cpp changes how it computes a batch), with and
// without flash attention.
TEST(TtsVulkan, TalkerPlacementsMatchTheCpuRun) {
    expect_placements_match({
        {"talker_short_prompt", {{"YDTTS_TALKER_VULKAN", "1"}}, kShortText, false, {"talker: Vulkan0 (GPU offload)\n"}},
        {"talker_long_prompt", {{"YDTTS_TALKER_VULKAN", "1"}}, kLongText, false, {"talker: Vulkan0 (GPU offload)\n"}},
        {"talker_long_prompt_flash_attention", {{"YDTTS_TALKER_VULKAN", "1"}}, kLongText, true,
         {"talker: Vulkan0 (GPU offload)\n"}},
    });
}

// With more than one lavapipe thread the vocoder graph gives different samples from one computation
// to the next (a ggml-only graph of the same operations does too), and its F32 products go through
// half precision unless GGML_VK_DISABLE_F16 is set. The case sets both before the driver starts,
// so it needs a process of its own, as ctest runs every case.
// Streamed, each chunk is a graph of its own size with the frames carried from the chunk before:
// the scheduler frees and makes buffers between graphs, and a descriptor set reused from an earlier
// graph used to keep a freed buffer that lavapipe then freed twice.
TEST(TtsVulkan, DecoderPlacementsMatchTheCpuRun) {
    if (ggml_backend_reg_by_name("Vulkan"))
        GTEST_SKIP() << "an earlier case of this process started the driver with other settings";
    ScopedEnv one_thread("LP_NUM_THREADS", "1");
    ScopedEnv f32_products("GGML_VK_DISABLE_F16", "1");
    expect_placements_match({
        {"decoder", {{"YDTTS_DECODER_VULKAN", "1"}}, kLongText, false,
         {"decoder: Vulkan backend initialisé (Vulkan0)\n", "Decoder: sched créé (poids sur Vulkan0, hors mémoire hôte)\n"}},
        {"decoder_streamed", {{"YDTTS_DECODER_VULKAN", "1"}}, kLongText, false,
         {"decoder: Vulkan backend initialisé (Vulkan0)\n"}, {{"YDTTS_STREAM_CHUNK", "1"}}},
        {"talker_and_decoder", {{"YDTTS_TALKER_VULKAN", "1"}, {"YDTTS_DECODER_VULKAN", "1"}}, kShortText, false,
         {"talker: Vulkan0 (GPU offload)\n", "decoder: Vulkan backend initialisé (Vulkan0)\n"}},
    });
}

}  // namespace
