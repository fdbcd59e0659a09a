// Record semantics of the sampler: seeding, history handling, the penalty's arithmetic, the
// generator's first states and the degenerate rows. Draw-by-draw arithmetic is checked against
// the numpy reference in test_sampler_ref.py.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "sampler.h"

using namespace ydrela::tts;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// A row whose unique maximum is `at`.
std::vector<float> peaked(int n, int at) {
    // The other entries run from 0 down to -0.96 and repeat every 97 slots, so the peak of 5 leads
    // by at least 5 and ties below it do not matter.
    std::vector<float> r(n);
    for (int i = 0; i < n; ++i) r[i] = -0.01f * static_cast<float>(i % 97);
    r[at] = 5.0f;
    return r;
}

}  // namespace

TEST(sampler_record, DefaultsAreTheCodePredictorOnes) {
    Sampler s;
    EXPECT_EQ(s.temperature, 0.0f);
    EXPECT_EQ(s.top_k, 1);
    EXPECT_EQ(s.top_p, 1.0f);
    EXPECT_EQ(s.repetition_penalty, 1.0f);
    EXPECT_EQ(s.history_window, 16);
    // The default state is already nonzero, so a record that was never seeded can still draw:
    // xorshift maps 0 to 0 and would stay there.
    EXPECT_EQ(s.rng_state, 1u);
    EXPECT_TRUE(s.history.empty());
}

TEST(sampler_seeding, ZeroBecomesOneAndOnlyStateAndHistoryChange) {
    Sampler s;
    // Each setting differs from its default, so a seeding that reset the whole record would be
    // noticed.
    s.temperature = 0.7f;
    s.top_k = 40;
    s.top_p = 0.9f;
    s.repetition_penalty = 1.2f;
    s.history_window = 64;
    s.history = {3, 4, 5};
    sampler_seed(s, 0);
    EXPECT_EQ(s.rng_state, 1u);
    EXPECT_TRUE(s.history.empty());
    EXPECT_EQ(s.temperature, 0.7f);
    EXPECT_EQ(s.top_k, 40);
    EXPECT_EQ(s.top_p, 0.9f);
    EXPECT_EQ(s.repetition_penalty, 1.2f);
    EXPECT_EQ(s.history_window, 64);
    sampler_seed(s, 1);
    EXPECT_EQ(s.rng_state, 1u);
    // A request seed of -1 reaches the code predictor as seed + 1 = 0.
    sampler_seed(s, static_cast<unsigned>(-1) + 1u);
    EXPECT_EQ(s.rng_state, 1u);
    sampler_seed(s, 0xFFFFFFFFu);
    EXPECT_EQ(s.rng_state, 0xFFFFFFFFu);
}

TEST(sampler_seeding, ResetHistoryKeepsTheGenerator) {
    Sampler s;
    s.rng_state = 99;
    s.history = {1, 2};
    sampler_reset_history(s);
    EXPECT_TRUE(s.history.empty());
    EXPECT_EQ(s.rng_state, 99u);
}

// xorshift32 (13, 17, 5) from 1, by hand: 1 -> 1 ^ (1 << 13) = 8193; 8193 >> 17 = 0;
// 8193 ^ (8193 << 5) = 8193 ^ 262176 = 270369. The next states follow the same three steps.
TEST(sampler_generator, AdvancesOncePerDrawEvenWhenTheMaximumIsCertain) {
    Sampler s;  // defaults: top_k 1, so each draw returns the maximum
    sampler_seed(s, 1);
    // The second state is the first to use the right shift: 270369 becomes 0x84000021 after the
    // left shift by 13, and shifting that right by 17 gives 0x4200 instead of 0.
    const uint32_t expected[] = {270369u, 67634689u, 2647435461u};
    for (uint32_t want : expected) {
        // The row is rebuilt for each draw because the sampler writes its penalty and masking into
        // the logits it is given.
        std::vector<float> r = peaked(2048, 1500);
        EXPECT_EQ(sampler_sample_local(s, r.data(), 2048, nullptr, 0), 1500);
        EXPECT_EQ(s.rng_state, want);
    }
}

TEST(sampler_generator, DegenerateRowsGiveZeroWithoutAdvancing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<float> row;
    } cases[] = {
        {"all -inf", {-kInf, -kInf, -kInf, -kInf}},
        {"all NaN", {nan, nan, nan, nan}},
        {"-inf and NaN", {-kInf, nan, -kInf, nan}},
        {"a +inf logit", {0.5f, 2.0f, kInf, 1.0f}},
    };
    for (const Case& c : cases) {
        // Runs each row with top_p at 1 and below it, so the fallback to id 0 must hold with and
        // without a nucleus cut.
        for (float top_p : {1.0f, 0.5f}) {
            Sampler s;
            s.top_k = 0;
            s.top_p = top_p;
            sampler_seed(s, 1234);
            std::vector<float> r = c.row;
            EXPECT_EQ(sampler_sample(s, r.data(), static_cast<int>(r.size())), 0) << c.what;
            EXPECT_EQ(s.rng_state, 1234u) << c.what;
            // The fallback id still enters the history like a drawn one, even though the generator
            // did not move.
            ASSERT_EQ(s.history.size(), 1u) << c.what;
            EXPECT_EQ(s.history.back(), 0) << c.what;
        }
    }
}

TEST(sampler_generator, EmptyRowIsRejectedWithoutTouchingTheRecord) {
    Sampler s;
    sampler_seed(s, 7);
    // A valid pointer with length 0 or -3 makes the length the sole reason for refusal; the null
    // row tests the pointer with a valid length. Unlike a degenerate row, none of these adds an id
    // to the history.
    float x = 1.0f;
    EXPECT_EQ(sampler_sample(s, &x, 0), 0);
    EXPECT_EQ(sampler_sample(s, nullptr, 16), 0);
    EXPECT_EQ(sampler_sample_local(s, &x, -3, nullptr, 0), 0);
    EXPECT_EQ(s.rng_state, 7u);
    EXPECT_TRUE(s.history.empty());
}

TEST(sampler_penalty, DividesPositivesMultipliesNegativesOncePerOccurrence) {
    Sampler s;
    // With top_k 0 no entry is masked, so the penalised values can be read back. At top_k 1 the
    // entries below the maximum would come back as -inf.
    s.top_k = 0;
    s.temperature = 0.0f;
    s.repetition_penalty = 1.1f;
    sampler_seed(s, 5);
    // Slot 8 is outside the row (n = 8) and must never be written.
    std::vector<float> r = {2.0f, -2.0f, 0.0f, 3.0f, -1.0f, 1.0f, 0.5f, 4.0f, 123.0f};
    // Id 3 is listed three times and is penalised three times. The ids -1, 8, 9 and 1000 lie
    // outside the row of 8 and must be skipped.
    const int prev[] = {0, 1, 2, 3, 3, 3, -1, 8, 9, 1000};
    sampler_sample_local(s, r.data(), 8, prev, 10);
    EXPECT_EQ(r[0], 2.0f / 1.1f);  // about 1.818
    EXPECT_EQ(r[1], -2.0f * 1.1f);  // about -2.2
    EXPECT_EQ(r[2], 0.0f);
    // Divides step by step because the comparison is exact: one division by 1.1 cubed may round
    // differently. The result is about 2.254.
    EXPECT_EQ(r[3], 3.0f / 1.1f / 1.1f / 1.1f);
    EXPECT_EQ(r[4], -1.0f);
    EXPECT_EQ(r[7], 4.0f);
    EXPECT_EQ(r[8], 123.0f);
    EXPECT_NEAR(r[0], 1.818f, 1e-3f);
    EXPECT_NEAR(r[1], -2.2f, 1e-6f);
}

TEST(sampler_history, WindowKeepsTheLastIdsAndLocalDrawsLeaveItAlone) {
    for (int window : {0, 16, 64}) {
        Sampler s;
        s.history_window = window;
        s.repetition_penalty = 3.0f;  // would change the draws if an empty history applied
        sampler_seed(s, 11);
        std::vector<int32_t> drawn;
        // 70 draws exceed the largest window, so trimming happens in every case; with window 64
        // the history must equal draws 6 to 69.
        for (int call = 0; call < 70; ++call) {
            // 37 and 512 share no factor, so the 70 peaks are all different. No peak is penalised
            // for an earlier draw, and a wrong order in the history shows up.
            const int at = (call * 37) % 512;
            std::vector<float> r = peaked(512, at);
            drawn.push_back(sampler_sample(s, r.data(), 512));
            EXPECT_EQ(drawn.back(), at);
        }
        ASSERT_EQ(s.history.size(), static_cast<size_t>(window)) << window;
        for (int i = 0; i < window; ++i) EXPECT_EQ(s.history[i], drawn[70 - window + i]);

        const std::deque<int32_t> before = s.history;
        const uint32_t state = s.rng_state;
        std::vector<float> r = peaked(512, 3);
        const int prev[] = {3, 3};
        // Two penalties of 3 bring the peak from 5 to about 0.56, still above the other entries,
        // which are at most 0. The draw therefore stays 3 while the caller's list is used in place
        // of the history.
        EXPECT_EQ(sampler_sample_local(s, r.data(), 512, prev, 2), 3);
        EXPECT_EQ(s.history, before);
        EXPECT_NE(s.rng_state, state);
    }
}

TEST(sampler_history, PenaltyUsesTheHistoryBeforeTheCall) {
    // Two ids tied at the top; after drawing one, the penalty pushes the next draw to the other.
    Sampler s;
    s.top_k = 1;
    s.repetition_penalty = 2.0f;
    s.history_window = 1;
    sampler_seed(s, 3);
    std::vector<float> r1 = {1.0f, 4.0f, 0.0f, 4.0f};
    const int first = sampler_sample(s, r1.data(), 4);
    // Top-1 keeps both tied entries, so the generator picks between them and either id is valid.
    ASSERT_TRUE(first == 1 || first == 3);
    EXPECT_EQ(r1[first], 4.0f);  // the history was empty during this draw
    std::vector<float> r2 = {1.0f, 4.0f, 0.0f, 4.0f};
    const int second = sampler_sample(s, r2.data(), 4);
    // The first id falls from 4 to 4 / 2 = 2, which leaves the other 4 as the single maximum.
    EXPECT_EQ(second, first == 1 ? 3 : 1);
    EXPECT_EQ(r2[first], -kInf);  // 2.0 after the penalty, then below the top-1 value
    // With a window of 1 the second id pushes out the first.
    ASSERT_EQ(s.history.size(), 1u);
    EXPECT_EQ(s.history.back(), second);
}

TEST(sampler_history, NegativeWindowKeepsNothing) {
    Sampler s;
    // A negative window acts like 0: the draw works as usual but its id is not kept.
    s.history_window = -5;
    std::vector<float> r = peaked(16, 2);
    EXPECT_EQ(sampler_sample(s, r.data(), 16), 2);
    EXPECT_TRUE(s.history.empty());
}

TEST(sampler_top_k, TiesAtTheThresholdAllSurvive) {
    Sampler s;
    // The second-highest value is 2, held by ids 2, 3 and 5, so four entries survive a top_k of 2.
    // The cut compares values with the threshold and does not count entries.
    s.top_k = 2;
    // Temperature 1 and the default top_p of 1 leave the survivors as they were, so the whole row
    // can be compared exactly.
    s.temperature = 1.0f;
    sampler_seed(s, 21);
    std::vector<float> r = {0.5f, 3.0f, 2.0f, 2.0f, 1.0f, 2.0f, -kInf};
    sampler_sample_local(s, r.data(), 7, nullptr, 0);
    const std::vector<float> want = {-kInf, 3.0f, 2.0f, 2.0f, -kInf, 2.0f, -kInf};
    EXPECT_EQ(r, want);
}
