// The model directory's readers (vocab.json, mel_filters.json), the byte decoder and the
// byte-level detokeniser, driven by small hand-written inputs.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "stt_engine.h"

namespace {

std::string write_tmp(const std::string& content) {
    static int n = 0;
    const std::string p = ::testing::TempDir() + "stt_reader_" + std::to_string(n++) + ".json";
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    return p;
}

std::map<int32_t, std::string> vocab_of(const std::string& content) {
    std::unordered_map<int32_t, std::string> v;
    load_vocab_json(write_tmp(content), v);
    return std::map<int32_t, std::string>(v.begin(), v.end());
}

}  // namespace

TEST(stt_readers, VocabScanner) {
    using M = std::map<int32_t, std::string>;
    struct Case {
        std::string json;
        M want;
    } cases[] = {
        {R"({"a": 1, "b": 2})", {{1, "a"}, {2, "b"}}},
        {R"({"x": 5, "y": 5})", {{5, "y"}}},  // the last occurrence of an id wins
        {R"({"a": 1, "a": 2})", {{1, "a"}, {2, "a"}}},
        {R"({"\u0120hi": 7})", {{7, "\xC4\xA0hi"}}},
        {R"({"\u00zz": 3})", {{3, std::string(1, '\0')}}},  // stray hex digits count as 0
        {R"({"\u00e9\u20AC": 9})", {{9, "\xC3\xA9\xE2\x82\xAC"}}},
        {R"({"\ud83d\ude00": 8})", {{8, "\xED\xA0\xBD\xED\xB8\x80"}}},  // each escape on its own
        {R"({"a\q": 4})", {{4, "a\\q"}}},
        {R"({"\"\\\/\b\f\n\r\t": 6})", {{6, "\"\\/\b\f\n\r\t"}}},
        {"{\"a\":\r 1, \"b\": 2}", {{2, "b"}}},  // a carriage return is not skipped
        {"{\"a\"\t:\n  12}", {{12, "a"}}},
        {R"({"a": -1, "b": 2})", {{2, "b"}}},
        {R"({"a": 1}{"b": 2})", {{1, "a"}}},  // stops at the first closing brace
        {R"({"": 0})", {{0, ""}}},
        {R"({"a": 1, "b": 2147483647})", {{1, "a"}, {2147483647, "b"}}},
        {R"({"a": 1, "b": 2147483648})", {}},  // beyond int32: the whole file is refused
        {R"({"a": 1, "\u12)", {{1, "a"}}},   // short escape at the end: the unfinished key is dropped
        {R"({"a": 1, ")", {{1, "a"}}},       // quote as the last byte
        {R"({"abc)", {}},
        {R"({"a": "b", "c": 3})", {{3, "c"}}},
        {R"({"a": 1 "b": 2})", {{1, "a"}}},  // no comma before the closing brace
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(vocab_of(c.json), c.want) << c.json;
    std::unordered_map<int32_t, std::string> v;
    load_vocab_json("/nonexistent/vocab.json", v);
    EXPECT_TRUE(v.empty());
}

TEST(stt_readers, ByteDecoder) {
    const auto d = make_byte_decoder();
    ASSERT_EQ(d.size(), 256u);
    const std::pair<int, int> fixed[] = {{256, 0}, {288, 32}, {289, 127}, {322, 160}, {323, 173},
                                         {33, 33}, {126, 126}, {161, 161}, {172, 172}, {174, 174}, {255, 255}};
    for (const auto& p : fixed) EXPECT_EQ(d.at(p.first), p.second) << p.first;
    // Every byte exactly once.
    std::vector<int> seen(256, 0);
    for (const auto& kv : d) seen.at(kv.second)++;
    for (int b = 0; b < 256; ++b) EXPECT_EQ(seen[b], 1) << b;
    EXPECT_EQ(d.count(32), 0u);
    EXPECT_EQ(d.count(324), 0u);
}

TEST(stt_readers, MelFiltersJson) {
    struct Case {
        std::string text;
        std::vector<float> want;
    } cases[] = {
        {"[1e-3, -2.5E+1, +.5]", {0.001f, -25.0f, 0.5f}},
        {"1-2", {1.0f, -2.0f}},
        {"1.5.2", {1.5f}},
        {"[-, ., 3]", {3.0f}},                  // a lone sign or point is no number
        {"[1e50, 2]", {2.0f}},                  // out of range: skipped
        {R"({"rows": [[0.25, "7"], [e5]]})", {0.25f, 7.0f, 5.0f}},  // every number counts, wherever it is
        {"[1e, 2E-]", {1.0f, 2.0f}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(load_mel_filters_json(write_tmp(c.text)), c.want) << c.text;
    EXPECT_TRUE(load_mel_filters_json("/nonexistent/mel_filters.json").empty());
}

TEST(stt_readers, Detokenize) {
    const std::unordered_map<int32_t, std::string> vocab = {
        {1, "Hello"},
        {2, "\xC4\xA0world"},            // U+0120 = space
        {3, "<|en|>"},                   // special form
        {4, "<||>"},                     // shortest special form
        {5, "<|>"},                      // too short to be special
        {6, ""},
        {7, "\xC4\xA0\xC3\x83\xC5\x82"},  // " à" in the byte alphabet
        {8, "\xF8"},                     // a byte that starts nothing: its own code point (248)
        {9, "\x80"},                     // stray continuation: code point 128, not in the alphabet
        {10, "a\xC4"},                   // lead byte cut at the end of the text
        {11, "\xE0\x80"},                // three-byte lead with one byte left
        {12, "\xF0\x9F\x98\x80"},        // U+1F600: not in the alphabet
        {13, "\xC4\x20"},                // the low six bits of whatever follows
        {14, "<|a"},
    };
    const auto bd = make_byte_decoder();
    struct Case {
        std::vector<int32_t> ids;
        std::string want;
    } cases[] = {
        {{1, 2}, "Hello world"},
        {{3, 4, 6, 99, 1}, "Hello"},  // specials, empty and unknown ids add nothing
        {{5}, "<|>"},
        {{7}, " \xC3\xA0"},
        {{8}, "\xF8"},
        {{9}, ""},
        {{10, 1}, "aHello"},
        {{11}, ""},
        {{12}, ""},
        {{13}, " "},
        {{14}, "<|a"},
        {{}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(stt_detokenize(vocab, bd, c.ids), c.want);
}
