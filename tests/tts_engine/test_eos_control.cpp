// End-of-speech control on hand-made logits: masking, seen penalty, natural and hard arming,
// growing boosts, and the answer.
#include <cmath>
#include <limits>

#include "tts_test_support.h"

using namespace tts_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

constexpr int kN = 3072, kEos = 2150;

// ids below 2048 descend from 0 by 1; eos sits right below `rank` of them, so a boost of b
// makes it win once b > rank - 0.5.
std::vector<float> logits_with_rank(int rank) {
    std::vector<float> l(kN);
    for (int i = 0; i < kN; ++i) l[i] = -(float)i;
    l[kEos] = 0.5f - (float)rank;
    return l;
}

TtsEosState state(int n_text, bool natural, bool boost = true) {
    ScopedEnv b("YDTTS_EOS_BOOST", boost ? nullptr : "0"), n("YDTTS_EOS_NATURAL", natural ? "1" : nullptr);
    TtsEosState st;
    tts_eos_init(st, kEos, kN, n_text);
    return st;
}

TEST(TtsEos, SwitchesAndThresholds) {
    TtsEosState st = state(10, false);
    EXPECT_TRUE(st.boost);
    EXPECT_FALSE(st.natural);
    EXPECT_EQ(st.natural_threshold, 26);
    EXPECT_EQ(st.hard_threshold, 78);
    EXPECT_EQ(st.seen.size(), (size_t)kN);
    {
        ScopedEnv b("YDTTS_EOS_BOOST", "abc"), n("YDTTS_EOS_NATURAL", "2");
        tts_eos_init(st, kEos, kN, 0);
        EXPECT_FALSE(st.boost);  // set but not a number: 0
        EXPECT_TRUE(st.natural);
        EXPECT_EQ(st.hard_threshold, 0);
    }
}

// A sequence of calls: step, eos rank, expected arming line (empty: none), expected answer.
struct Call { int step; int rank; const char* line; bool eos_wins; };

void play(TtsEosState& st, const std::vector<Call>& calls) {
    for (const Call& c : calls) {
        SCOPED_TRACE("step " + std::to_string(c.step));
        std::vector<float> l = logits_with_rank(c.rank);
        const float before = l[kEos];
        CaptureStderr();
        const bool won = adjust_cb0_logits(st, l.data(), kN, c.step);
        const std::string log = GetCapturedStderr();
        EXPECT_EQ(log, c.line);
        EXPECT_EQ(won, c.eos_wins);
        EXPECT_EQ(l[kEos], st.armed ? std::fmaf((float)st.armed, 4.0f, before) : before);
    }
}

TEST(TtsEos, NaturalArmingNeedsThreeCallsInTheBest300) {
    TtsEosState st = state(10, true);
    play(st, {{25, 5, "", false},  // below the natural threshold: nothing
              {26, 10, "", false},
              {27, 299, "", false},
              {28, 10, "eos: armed NATURAL at step 28 (rank=10)\n", false},  // +4
              {29, 10, "", false},                                        // +8
              {30, 10, "", true}});                                       // +12 passes the 10 ids ahead
    EXPECT_EQ(st.armed, 3);
}

TEST(TtsEos, RankOf300RestartsTheStreak) {
    TtsEosState st = state(10, true);
    play(st, {{26, 10, "", false},
              {27, 300, "", false},
              {28, 10, "", false},
              {29, 10, "", false},
              {30, 10, "eos: armed NATURAL at step 30 (rank=10)\n", false}});
}

TEST(TtsEos, HardFallbackThenGrowingBoosts) {
    TtsEosState st = state(10, false);
    play(st, {{77, 3, "", false},
              {78, 10, "eos: armed HARD-FALLBACK at step 78 (rank=10)\n", false},
              {79, 10, "", false},
              {80, 10, "", true},
              {81, 2000, "", false}});  // the boosts stay: 16
    EXPECT_EQ(st.armed, 4);
}

TEST(TtsEos, EmptyTextArmsAtStepZero) {
    TtsEosState st = state(0, false);
    play(st, {{0, 0, "eos: armed HARD-FALLBACK at step 0 (rank=0)\n", true}});
}

TEST(TtsEos, MaskAndSeenPenaltyWithoutBoost) {
    TtsEosState st = state(0, false, false);
    std::vector<float> l(kN, 0.0f);
    l[0] = 2.1f;
    l[1] = -2.1f;
    l[2] = 0.0f;
    l[3] = std::numeric_limits<float>::quiet_NaN();
    l[4] = 3.0f;
    l[kEos] = 50.0f;  // the best, but the control answers false when switched off
    l[2048] = 99.0f;
    l[3071] = -5.0f;
    for (int id : {0, 1, 2, 3}) st.seen[id] = 1;
    CaptureStderr();
    EXPECT_FALSE(adjust_cb0_logits(st, l.data(), kN, 500));
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(l[0], 2.1f / 1.05f);
    EXPECT_EQ(l[1], -2.1f * 1.05f);
    EXPECT_EQ(l[2], 0.0f);
    EXPECT_TRUE(std::isnan(l[3]));
    EXPECT_EQ(l[4], 3.0f);
    EXPECT_EQ(l[kEos], 50.0f);
    EXPECT_EQ(l[2048], -1e30f);
    EXPECT_EQ(l[3071], -1e30f);
    EXPECT_EQ(st.armed, 0);
}

// The answer is the first maximum: an earlier id equal to eos keeps the lead.
TEST(TtsEos, FirstMaximumWins) {
    TtsEosState st = state(0, false);
    st.armed = 1;  // the next call boosts by 8
    std::vector<float> l(kN, -1.0f);
    l[kEos] = 0.0f;
    l[7] = 8.0f;
    EXPECT_FALSE(adjust_cb0_logits(st, l.data(), kN, 1));
    EXPECT_EQ(l[kEos], 8.0f);
    l.assign(kN, -1.0f);
    l[kEos] = 0.0f;
    l[2047] = 11.99f;
    EXPECT_TRUE(adjust_cb0_logits(st, l.data(), kN, 2));  // boost 12
}

}  // namespace
