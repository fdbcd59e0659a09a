// One request end to end on the generated model: output modes, statuses, voice override,
// end-of-speech control.
#include "tts_test_support.h"

using namespace tts_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

class Synth : public testing::Test {
protected:
    static TtsEngine* engine;
    static std::string load_log;
    static void SetUpTestSuite() {
        CaptureStderr();
        engine = tts_engine_load(load_cfg(model_dir()));
        load_log = GetCapturedStderr();
    }
    static void TearDownTestSuite() {
        tts_engine_free(engine);
        engine = nullptr;
    }
    TempDir tmp;
};
TtsEngine* Synth::engine = nullptr;
std::string Synth::load_log;

TEST_F(Synth, OneShotWritesOneWavOfAllFrames) {
    ASSERT_NE(engine, nullptr) << load_log;
    EXPECT_TRUE(contains(load_log, "(talker_n_embd=1024, npe=1, yd_tok=1, cp_cache=0, spk_enc=0)\n")) << load_log;
    const std::string out = tmp / "a.wav";
    CaptureStderr();
    const TtsSynthesizeResult r = tts_engine_synthesize(engine, greedy("Bonjour tout le monde.", out.c_str(), 30));
    const std::string log = GetCapturedStderr();
    ASSERT_EQ(r.status, 0) << log;
    EXPECT_GT(r.n_frames, 0);
    EXPECT_EQ(r.n_chunks, 1);
    EXPECT_EQ(read_bytes(out).size(), 44u + 2u * 1920u * r.n_frames);
    EXPECT_DOUBLE_EQ(r.audio_s, r.n_frames / 12.0);
    EXPECT_EQ(r.total_s, ((r.prefill_s + r.talker_s) + r.cp_s) + r.decoder_s);
    EXPECT_EQ(r.ttfb_s, 0.0);
    std::fprintf(stderr, "%s frames=%d prefill=%.3f talker=%.3f cp=%.3f dec=%.3f\n", log.c_str(), r.n_frames, r.prefill_s, r.talker_s, r.cp_s, r.decoder_s);
}

}  // namespace
