// The parity tools' file readers and comparison, below the process level.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "cp_frames.h"

namespace {

FILE* file_of(const std::vector<int32_t>& words, size_t extra_bytes = 0) {
    FILE* f = tmpfile();
    if (!words.empty()) fwrite(words.data(), 4, words.size(), f);
    for (size_t i = 0; i < extra_bytes; ++i) fputc(0x5a, f);
    rewind(f);
    return f;
}

TEST(tools_cp_frames, CountRefusesShortAndNegative) {
    struct {
        std::vector<int32_t> words;
        size_t extra;
        bool ok;
        int32_t count;
    } cases[] = {
        {{3}, 0, true, 3}, {{0}, 0, true, 0}, {{-1}, 0, false, 0}, {{}, 3, false, 0},
    };
    for (auto& c : cases) {
        FILE* f = file_of(c.words, c.extra);
        int32_t n = 0;
        EXPECT_EQ(cp_read_count(f, n), c.ok);
        if (c.ok) {
            EXPECT_EQ(n, c.count);
        }
        fclose(f);
    }
}

TEST(tools_cp_frames, ExactValuesTrailingBytesIgnored) {
    FILE* f = file_of({1, 2, 3, 4}, 5);
    std::vector<int32_t> v;
    ASSERT_TRUE(cp_read_exact(f, 4, v));
    EXPECT_EQ(v, (std::vector<int32_t>{1, 2, 3, 4}));
    fclose(f);

    f = file_of({1, 2, 3});
    EXPECT_FALSE(cp_read_exact(f, 4, v));
    EXPECT_TRUE(v.empty());
    fclose(f);
}

// A count of 2^31 - 1 frames in a file of one frame: a short read, without ever asking for the
// 16 TiB the count declares.
TEST(tools_cp_frames, HugeCountIsAShortReadNotAnAllocation) {
    FILE* f = file_of(std::vector<int32_t>(CP_FRAME_FLOATS, 0));
    std::vector<float> rows;
    EXPECT_FALSE(cp_read_exact(f, (uint64_t)INT32_MAX * CP_FRAME_FLOATS, rows));
    EXPECT_TRUE(rows.empty());
    fclose(f);
}

TEST(tools_cp_frames, MatchIgnoresColumnZero) {
    int out[15];
    int32_t golden[16];
    for (int j = 0; j < 15; ++j) out[j] = golden[1 + j] = 100 + j;
    golden[0] = 1234;  // codebook 0 is not the predictor's to give
    EXPECT_EQ(cp_match_count(out, golden), 15);
    golden[15] = 0;
    golden[1] = 0;
    EXPECT_EQ(cp_match_count(out, golden), 13);
}

TEST(tools_cp_frames, PercentOfNothingPrintsNan) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f", cp_percent(0, 0));
    EXPECT_STREQ(buf, "nan");
    snprintf(buf, sizeof buf, "%.1f", cp_percent(89, 90));
    EXPECT_STREQ(buf, "98.9");
}

}  // namespace
