// One synthesis request under a device placement, compared with the same request on the CPU:
// the codes exactly, the 16-bit samples within one step.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tts_test_support.h"

namespace tts_test {

using EnvList = std::vector<std::pair<const char*, const char*>>;

struct PlacedRun {
    TtsSynthesizeResult r{};
    std::string load_log, log;
    std::vector<int32_t> codes;    // frame-major, 16 per frame
    std::vector<int16_t> samples;
    bool loaded = false;
};

// Loads an engine under `env` (restored afterwards), runs one greedy request, frees the engine.
inline PlacedRun run_placed(const EnvList& env, bool use_htp, const char* text, int max_frames) {
    PlacedRun out;
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    scoped.emplace_back(new ScopedEnv("YDTTS_DECODER_SCHED", nullptr));
    for (const auto& kv : env) scoped.emplace_back(new ScopedEnv(kv.first, kv.second));
    TempDir d;
    ScopedEnv dump("YDTTS_DUMP_CODES", (d / "codes.bin").c_str());
    TtsEngineLoadCfg cfg = load_cfg(model_dir());
    cfg.use_htp = use_htp;
    cfg.cp_cache = true;
    testing::internal::CaptureStderr();
    TtsEngine* e = tts_engine_load(cfg);
    out.load_log = testing::internal::GetCapturedStderr();
    if (!e) return out;
    out.loaded = true;
    testing::internal::CaptureStderr();
    out.r = tts_engine_synthesize(e, greedy(text, (d / "out.wav").c_str(), max_frames));
    out.log = testing::internal::GetCapturedStderr();
    tts_engine_free(e);
    const std::vector<char> c = read_bytes(d / "codes.bin");
    out.codes.resize(c.size() / 4);
    if (!out.codes.empty()) std::memcpy(out.codes.data(), c.data(), out.codes.size() * 4);
    out.samples = wav_samples(d / "out.wav");
    return out;
}

// The placed run against the CPU run: same status and codes; samples one 16-bit step apart at most
// (the decoder's float samples agree to 1e-5 across back-ends, a third of a step, which can still
// move a rounding boundary by one).
inline void expect_same_speech(const PlacedRun& cpu, const PlacedRun& placed) {
    ASSERT_TRUE(placed.loaded) << placed.load_log;
    ASSERT_EQ(placed.r.status, 0) << placed.log;
    EXPECT_EQ(placed.r.n_frames, cpu.r.n_frames);
    EXPECT_EQ(placed.codes, cpu.codes);
    ASSERT_EQ(placed.samples.size(), cpu.samples.size());
    int worst = 0;
    for (size_t i = 0; i < cpu.samples.size(); ++i) worst = std::max(worst, std::abs(placed.samples[i] - cpu.samples[i]));
    EXPECT_LE(worst, 1);
}

// One line of stage times, the CPU run's beside the placed run's.
inline void print_times(const char* name, const PlacedRun& cpu, const PlacedRun& placed) {
    std::fprintf(stderr, "%s: cpu prefill %.3fs talker %.3fs cp %.3fs decoder %.3fs | placed prefill %.3fs talker %.3fs cp %.3fs decoder %.3fs\n",
                 name, cpu.r.prefill_s, cpu.r.talker_s, cpu.r.cp_s, cpu.r.decoder_s, placed.r.prefill_s, placed.r.talker_s,
                 placed.r.cp_s, placed.r.decoder_s);
}

// A prompt of more than 32 rows: llama.cpp hands batches that large to a registered GPU unless the
// model's device list says otherwise.
constexpr const char* kLongText =
    "Le petit chat gris dort tranquillement sur le rebord de la fenêtre pendant que la pluie tombe "
    "doucement sur les toits de la vieille ville.";

}  // namespace tts_test
