/*
 * Checks the filterbank loader and the mel computation of ydrela_mel through their results and
 * their stderr text. The loader tests write scratch files of chosen byte lengths and compare the
 * outcome with the size the whisper preset expects. The compute tests need no files: they pass
 * constant waves and constant filterbanks, so they pin down frame counts, output sizes and
 * refusals, not spectral values. Stderr is captured around the calls whose messages matter, and
 * each capture is collected before the next one starts.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ydrela_mel.h"

namespace {

// Writes a file of exactly the given length under the test temp directory. Opening with "wb"
// truncates, so cases may reuse one name. The contents are a byte pattern with no meaning as
// filter weights; a length of 0 leaves an empty file.
std::string tmp_file(const char* name, size_t bytes) {
    std::string p = ::testing::TempDir() + name;
    FILE* f = std::fopen(p.c_str(), "wb");
    std::vector<unsigned char> buf(bytes, 0);
    for (size_t i = 0; i < bytes; ++i) buf[i] = (unsigned char)(i * 7);
    if (bytes) std::fwrite(buf.data(), 1, bytes, f);
    std::fclose(f);
    return p;
}

}  // namespace

// The whisper filterbank holds 80 x 201 = 16080 floats, so 64320 bytes. The loader counts whole
// floats: 64322 / 4 still gives 16080, while 64324 gives 16081 and 64316 gives 16079, and both are
// refused.
TEST(MelBasis, SizeRule) {
    const auto cfg = ydrela_mel::config_whisper();
    struct Case {
        size_t bytes;
        bool ok;
        const char* message;
    } cases[] = {
        {64320, true, nullptr},
        {64322, true, nullptr},  // 1 to 3 trailing bytes are ignored
        {64324, false, "contient 16081 f32, attendu 16080 (=80 mels x 201 bins)\n"},
        {64316, false, "contient 16079 f32, attendu 16080 (=80 mels x 201 bins)\n"},
        {0, false, "contient 0 f32, attendu 16080 (=80 mels x 201 bins)\n"},
    };
    for (const Case& c : cases) {
        const std::string path = tmp_file("basis.bin", c.bytes);
        // The one-element marker serves both outcomes: a failure must leave it as it is, and a
        // success must replace it, since appending would give 16081 elements.
        std::vector<float> out = {42.0f};
        ::testing::internal::CaptureStderr();
        const bool ok = ydrela_mel::load_mel_basis(path.c_str(), cfg, out);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << c.bytes;
        if (c.ok) {
            EXPECT_EQ(out.size(), 16080u);
            EXPECT_TRUE(err.empty());
        } else {
            EXPECT_EQ(out, std::vector<float>{42.0f}) << "left unchanged on failure";
            EXPECT_EQ(err, "ydrela_mel::load_mel_basis: " + path + " " + c.message);
        }
    }
}

TEST(MelBasis, MissingFile) {
    std::vector<float> out;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ydrela_mel::load_mel_basis("/nonexistent/mel.bin", ydrela_mel::config_whisper(), out));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ydrela_mel::load_mel_basis: open /nonexistent/mel.bin FAIL\n");
}

TEST(MelCompute, PresetValues) {
    const auto s = ydrela_mel::config_qwen3_tts_speaker();
    const auto w = ydrela_mel::config_whisper();
    // Pins the record's layout size, so a field that makes MelConfig larger fails here.
    EXPECT_EQ(sizeof(ydrela_mel::MelConfig), 44u);
    EXPECT_EQ(s.n_fft, 1024);
    EXPECT_EQ(s.pad, 384);
    EXPECT_EQ(s.mel_floor, 1e-5f);
    EXPECT_EQ(w.n_frames, 3000);
    EXPECT_EQ(w.mel_floor, 1e-10f);
    EXPECT_EQ(w.whisper_norm, 1);
}

// Inputs and configurations the presets never produce fail cleanly, never read out of bounds.
TEST(MelCompute, RefusesWhatItCannotCompute) {
    const auto sp = ydrela_mel::config_qwen3_tts_speaker();
    // One row per mel band and one column per FFT bin: 1024 / 2 + 1 = 513 bins for each of 128
    // bands.
    const std::vector<float> basis(128 * 513, 0.01f);
    const std::vector<float> wave(24000, 0.1f);
    // Takes the preset by value and edits the copy, so each case differs from the preset only in
    // what its edit changes. The edits capture nothing, which lets them convert to plain function
    // pointers.
    auto bad = [](ydrela_mel::MelConfig c, void (*edit)(ydrela_mel::MelConfig&)) {
        edit(c);
        return c;
    };
    struct Case {
        const char* name;
        ydrela_mel::MelConfig cfg;
        std::vector<float> basis;
        std::vector<float> wave;
    } cases[] = {
        {"short filterbank", sp, std::vector<float>(128 * 513 - 1, 0.01f), wave},
        {"hop 0", bad(sp, [](ydrela_mel::MelConfig& c) { c.hop_length = 0; }), basis, wave},
        {"window longer than fft", bad(sp, [](ydrela_mel::MelConfig& c) { c.win_length = 2048; }), basis, wave},
        {"dft window shorter", bad(ydrela_mel::config_whisper(), [](ydrela_mel::MelConfig& c) { c.win_length = 300; }),
         std::vector<float>(80 * 201, 0.01f), wave},
        {"fixed count outside padding", bad(sp, [](ydrela_mel::MelConfig& c) { c.n_frames = 10; c.pad = 0; }), basis,
         wave},
        {"384 samples", sp, basis, std::vector<float>(384, 0.1f)},
        {"empty", sp, basis, {}},
    };
    for (const Case& c : cases) {
        // A nonzero start shows that compute itself sets the count to 0 when it refuses.
        int F = 123;
        ::testing::internal::CaptureStderr();
        const auto out = ydrela_mel::compute(c.wave, c.basis, c.cfg, F);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(out.empty()) << c.name;
        EXPECT_EQ(F, 0) << c.name;
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(err.rfind("ydrela_mel::compute: ", 0), 0u) << c.name << ": " << err;
    }
}

TEST(MelCompute, DerivedAndFixedFrameCounts) {
    const auto sp = ydrela_mel::config_qwen3_tts_speaker();
    const std::vector<float> basis(128 * 513, 0.01f);
    // 385 is the shortest wave tried here; 384 samples, equal to the preset's pad, are refused in
    // the test above.
    for (int L : {385, 24000, 24000 * 15}) {
        int F = 0;
        const auto out = ydrela_mel::compute(std::vector<float>((size_t)L, 0.25f), basis, sp, F);
        // The count rounds down: 24000 / 256 = 93.75 gives 93 frames, and 360000 / 256 = 1406.25
        // gives 1406.
        EXPECT_EQ(F, L == 385 ? 1 : L / 256) << L;
        EXPECT_EQ(out.size(), 128u * (size_t)F);
    }
    int F = 0;
    const auto w = ydrela_mel::compute(std::vector<float>(16000 * 40, 0.25f), std::vector<float>(80 * 201, 0.01f),
                                       ydrela_mel::config_whisper(), F);
    // The whisper preset fixes n_frames, so 640000 samples still give 3000 frames.
    EXPECT_EQ(F, 3000);
    EXPECT_EQ(w.size(), 80u * 3000u);
}
