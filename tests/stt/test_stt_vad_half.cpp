// The voice-activity detector's frame rules and the half conversions' fixed bit patterns.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "stt_engine.h"

namespace {

// frames() writes whole multiples of this length, so a detector fed from it must be created with
// the same value; it must also stay even for 'h' to be exactly half a frame.
constexpr int kFrame = 4;
// The literals 150 and 149 in frames() sit on and just under this threshold, so the three values
// have to change together.
constexpr int kThr = 150;

// 'V' voiced frame (all samples 150: RMS exactly the threshold), 'S' silent frame (all 149),
// 'h' half a frame (voiced samples, never processed).
std::vector<int16_t> frames(const std::string& pattern) {
    std::vector<int16_t> pcm;
    for (char c : pattern) {
        if (c == 'V') pcm.insert(pcm.end(), kFrame, (int16_t)150);
        // Squaring removes the sign: four samples of -150 also give RMS 150, so this frame is
        // voiced too.
        if (c == 'v') pcm.insert(pcm.end(), kFrame, (int16_t)-150);
        if (c == 'S') pcm.insert(pcm.end(), kFrame, (int16_t)149);
        // Loud enough to show up if it were carried over: two of these joined with two samples of
        // 149 would give an RMS near 21213, far above the threshold.
        if (c == 'h') pcm.insert(pcm.end(), kFrame / 2, (int16_t)30000);
    }
    return pcm;
}

struct Flags {
    bool speech, end;
};

}  // namespace

// Each case runs on a fresh detector and compares both flags after every push. Run counts carry
// over between pushes, but leftover samples do not: "VVh" is 10 samples, so two frames count and
// two samples are dropped, and the "V" of the next push is the third voiced frame that min 3
// needs. The end flag lasts until the next accepted push, which is why "VSSV" with hangover 2
// finishes with both flags set.
TEST(stt_vad, FrameRules) {
    struct Case {
        const char* what;
        int min_speech, hangover;
        std::vector<std::string> pushes;  // one string per push
        // Needs one entry per push, because the loop indexes it with the push number and no bounds
        // check.
        std::vector<Flags> after;         // flags after each push
    } cases[] = {
        {"RMS equal to the threshold is voiced, either sign", 1, 8, {"V", "S", "v"}, {{1, 0}, {1, 0}, {1, 0}}},
        {"min 3: V V S V stays out", 3, 8, {"VVSV"}, {{0, 0}}},
        {"min 3 within one push", 3, 8, {"VVV"}, {{1, 0}}},
        {"min 3 across pushes", 3, 8, {"V", "V", "V"}, {{0, 0}, {0, 0}, {1, 0}}},
        {"hangover 8: seven silent frames keep speech", 1, 8, {"V", "SSSSSSS"}, {{1, 0}, {1, 0}}},
        {"hangover 8: the eighth ends it, for that push only", 1, 8, {"V", "SSSSSSS", "S", "S"},
         {{1, 0}, {1, 0}, {0, 1}, {0, 0}}},
        {"a voiced frame inside the hangover restarts the silence count", 1, 3, {"VSSVSS", "S"},
         {{1, 0}, {0, 1}}},
        {"min 0 enters at the first voiced frame", 0, 1, {"S", "V"}, {{0, 0}, {1, 0}}},
        {"hangover 0 ends at the first silent frame", 1, 0, {"VS"}, {{0, 1}}},
        {"hangover 1 ends at the first silent frame", 1, 1, {"VS"}, {{0, 1}}},
        {"speech ended and started again in one push: both flags", 1, 2, {"VSSV"}, {{1, 1}}},
        {"a short pause does not reset the voiced run", 3, 8, {"VVSV"}, {{0, 0}}},
        {"a loud half frame is dropped, not carried into the next push", 2, 8, {"Vh", "SS"}, {{0, 0}, {0, 0}}},
        {"two and a half frames: two processed", 3, 8, {"VVh", "V"}, {{0, 0}, {1, 0}}},
        {"a push shorter than a frame only clears the end flag", 1, 1, {"VS", "h"}, {{0, 1}, {0, 0}}},
    };
    for (const Case& c : cases) {
        SttVadState* st = stt_vad_new(16000, kFrame, kThr, c.min_speech, c.hangover);
        for (size_t i = 0; i < c.pushes.size(); ++i) {
            const auto pcm = frames(c.pushes[i]);
            // The length is passed in samples, not bytes.
            EXPECT_TRUE(stt_vad_push(st, pcm.data(), (int)pcm.size())) << c.what;
            EXPECT_EQ(stt_vad_is_speech(st), c.after[i].speech) << c.what << " push " << i;
            EXPECT_EQ(stt_vad_is_end_of_speech(st), c.after[i].end) << c.what << " push " << i;
        }
        stt_vad_free(st);
    }
}

// "VS" with both limits at 1 leaves the end flag set, and an accepted push would clear it. Finding
// it still set after the refused calls shows that they return before touching any state.
TEST(stt_vad, RejectedPushesChangeNothing) {
    SttVadState* st = stt_vad_new(16000, kFrame, kThr, 1, 1);
    const auto pcm = frames("VS");
    ASSERT_TRUE(stt_vad_push(st, pcm.data(), (int)pcm.size()));
    ASSERT_TRUE(stt_vad_is_end_of_speech(st));
    EXPECT_FALSE(stt_vad_push(nullptr, pcm.data(), 8));
    EXPECT_FALSE(stt_vad_push(st, nullptr, 8));
    EXPECT_FALSE(stt_vad_push(st, pcm.data(), 0));
    EXPECT_FALSE(stt_vad_push(st, pcm.data(), -4));
    EXPECT_TRUE(stt_vad_is_end_of_speech(st)) << "left as it was";
    EXPECT_FALSE(stt_vad_is_speech(nullptr));
    EXPECT_FALSE(stt_vad_is_end_of_speech(nullptr));
    // The test passes here simply by returning: reset and free must accept null.
    stt_vad_reset(nullptr);
    stt_vad_free(nullptr);
    stt_vad_free(st);
}

// With min 2 and hangover 5, "VVS" enters speech at the second frame and leaves one silent frame
// counted, so reset has live state to clear. The settings are then read straight from the struct.
TEST(stt_vad, ResetKeepsSettings) {
    SttVadState* st = stt_vad_new(8000, kFrame, kThr, 2, 5);
    const auto pcm = frames("VVS");
    stt_vad_push(st, pcm.data(), (int)pcm.size());
    EXPECT_TRUE(stt_vad_is_speech(st));
    stt_vad_reset(st);
    EXPECT_EQ(st->speech_run, 0);
    EXPECT_EQ(st->silence_run, 0);
    EXPECT_FALSE(st->in_speech);
    EXPECT_FALSE(st->end_of_speech);
    EXPECT_EQ(st->sample_rate, 8000);
    EXPECT_EQ(st->frame_len, kFrame);
    EXPECT_EQ(st->threshold, kThr);
    EXPECT_EQ(st->min_speech_frames, 2);
    EXPECT_EQ(st->hangover_frames, 5);
    stt_vad_free(st);
}

// Frame lengths below 1 process nothing and return at once; huge ones find no whole frame.
TEST(stt_vad, DegenerateFrameLengths) {
    // With threshold 0 and both limits 0, a single processed frame of these samples would switch
    // speech on, so silence proves that no frame was taken. INT_MAX is simply longer than the 1000
    // samples.
    const std::vector<int16_t> loud(1000, 20000);
    for (int fl : {0, -1, INT_MIN, INT_MAX}) {
        SttVadState* st = stt_vad_new(16000, fl, 0, 0, 0);
        EXPECT_TRUE(stt_vad_push(st, loud.data(), (int)loud.size())) << fl;
        EXPECT_FALSE(stt_vad_is_speech(st)) << fl;
        EXPECT_EQ(st->speech_run, 0) << fl;
        stt_vad_free(st);
    }
}

TEST(stt_vad, RmsInDoubleThenFloat) {
    // Samples 150, 150, 150, 149: RMS 149.75 is silent; a full-scale frame does not overflow.
    SttVadState* st = stt_vad_new(16000, 4, 150, 1, 100);
    // The mean square is (3 * 22500 + 22201) / 4 = 22425.25, whose root is about 149.75; rounding
    // it to 150 would wrongly make the frame voiced.
    const int16_t almost[4] = {150, 150, 150, 149};
    stt_vad_push(st, almost, 4);
    EXPECT_FALSE(stt_vad_is_speech(st));
    // Each square is 2^30, so the sum of four is 2^32, more than a 32-bit integer holds. The RMS
    // is exactly 32768, equal to the threshold set next, and equality counts as voiced.
    const int16_t full[4] = {-32768, -32768, -32768, -32768};
    st->threshold = 32768;
    stt_vad_push(st, full, 4);
    EXPECT_TRUE(stt_vad_is_speech(st));
    stt_vad_free(st);
}

// ---- half precision ------------------------------------------------------------------------

namespace {
// Builds a float from its exact bits, here a NaN with a chosen sign; memcpy avoids the undefined
// behaviour of a pointer cast.
float bits_f(uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}
}  // namespace

// A half has 1 sign, 5 exponent (bias 15) and 10 mantissa bits. For -100 = -1.5625 * 2^6 the
// exponent field is 21 and the mantissa 0.5625 * 1024 = 576, giving 0xD640. Ties round away from
// zero, and a carry out of the mantissa moves into the exponent, as 1023.5 * 2^-24 becoming 0x0400
// shows.
TEST(stt_half, FixedPatterns) {
    struct Case {
        float x;
        uint16_t h;
        const char* what;
    } cases[] = {
        {65504.0f, 0x7BFF, "largest finite half converts to itself"},
        {65520.0f, 0x7C00, "halfway to 65536 rounds away: infinity"},
        {65536.0f, 0x7C00, "65536"},
        {65537.0f, 0x7C00, "finite overflow with mantissa bits is infinity, not NaN"},
        {1e10f, 0x7C00, "large finite"},
        {-1e10f, 0xFC00, "large negative finite"},
        {std::numeric_limits<float>::infinity(), 0x7C00, "+inf"},
        {-std::numeric_limits<float>::infinity(), 0xFC00, "-inf"},
        {std::numeric_limits<float>::quiet_NaN(), 0x7C01, "NaN"},
        {bits_f(0xFF800001u), 0xFC01, "negative NaN keeps its sign"},
        {1.0f, 0x3C00, "1.0"},
        {-2.0f, 0xC000, "-2.0"},
        {-100.0f, 0xD640, "mask value"},
        {0.49999997f, 0x3800, "just below 0.5 rounds up to 0.5"},
        {std::ldexp(1.0f, -24), 0x0001, "2^-24"},
        {std::ldexp(1.0f, -25), 0x0001, "2^-25 rounds away to the smallest subnormal"},
        {std::ldexp(1.0f, -26), 0x0000, "2^-26"},
        {-std::ldexp(1.0f, -26), 0x8000, "negative zero"},
        {std::ldexp(1023.5f, -24), 0x0400, "subnormal carry gives the smallest normal"},
        {std::ldexp(1.0f, -14), 0x0400, "smallest normal"},
        {1.0f + std::ldexp(1.0f, -11), 0x3C01, "tie goes away from zero, not to even"},
        {0.0f, 0x0000, "zero"},
    };
    for (const Case& c : cases) EXPECT_EQ(float_to_half(c.x), c.h) << c.what;
}

TEST(stt_half, EveryHalfSurvivesTheRoundTrip) {
    // The counter is wider than 16 bits because a uint16_t would wrap to 0 after 65535 and the
    // loop would never end.
    for (uint32_t h = 0; h < 65536; ++h) {
        const float f = half_to_float((uint16_t)h);
        // NaNs are checked only for exponent 31, since their mantissa bits need not survive:
        // FixedPatterns expects a quiet NaN to become 0x7C01. Infinities share that exponent but
        // go on to the round trip.
        if (std::isnan(f)) {
            EXPECT_EQ((h >> 10) & 0x1F, 31u);
            continue;
        }
        // Comparing bit patterns keeps 0x0000 and 0x8000 apart, which compare equal as floats.
        ASSERT_EQ(float_to_half(f), h) << std::hex << h;
    }
    // Known values pin the scale, because two conversions with matching errors could still pass
    // the round trip.
    EXPECT_EQ(half_to_float(0x7BFF), 65504.0f);
    EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(half_to_float(0xD640), -100.0f);
    EXPECT_TRUE(std::isinf(half_to_float(0xFC00)) && half_to_float(0xFC00) < 0);
}
