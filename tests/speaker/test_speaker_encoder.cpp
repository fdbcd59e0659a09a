// Speaker encoder: load and its failures, thread setting, and the encoding's clean refusals.
// Numerics are checked against the numpy reference by the Python tests of this folder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ggml.h"
#include "speaker_encoder.h"
#include "yd_f32_table.h"

namespace {

std::string fx(const std::string& name) { return std::string(YDRELA_SPK_FX) + "/" + name; }

// Returns the final line with its newline kept. The search starts at the second-to-last character
// so that the closing newline is not taken for the line's start: "a\nb\n" has size 4, the search
// runs back from index 2, finds the newline at 1 and gives "b\n". Text with no earlier newline
// comes back whole.
std::string last_line(const std::string& s) {
    if (s.empty()) return s;
    const size_t p = s.rfind('\n', s.size() - 2);
    return p == std::string::npos ? s : s.substr(p + 1);
}

// Gives exactly n samples at 24 kHz by cycling through the fixture sentence. A failed read is only
// recorded as a test failure here, it does not stop the caller.
std::vector<float> speech(size_t n) {
    std::vector<float> w;
    EXPECT_TRUE(yd_read_f32_all(fx("speech_24k.f32").c_str(), w));
    // repeat the sentence when more is asked for
    std::vector<float> out(n);
    // The emptiness check keeps the modulo from dividing by zero; with no samples read, the result
    // stays n zeros.
    for (size_t i = 0; i < n && !w.empty(); ++i) out[i] = w[i % w.size()];
    return out;
}

// Owns one loaded encoder for the length of a test, so that an ASSERT that returns early still
// frees it. p is null when the load failed, hence the null check each test makes before using it.
// Do not copy an Enc: both copies would free the same pointer.
struct Enc {
    SpeakerEncoder* p;
    explicit Enc(const std::string& gguf, const std::string& basis = "mel_basis.bin")
        : p(speaker_encoder_load(fx(gguf).c_str(), fx(basis).c_str())) {
        // Set after the load, so it replaces whatever thread count the loader chose.
        if (p) p->n_threads = 2;  // light on a shared machine
    }
    ~Enc() { speaker_encoder_free(p); }
};

}  // namespace

// Each case breaks one of the two input files and leaves the other good, so the message can only
// come from the broken one. The load must return null and end its stderr output with the expected
// line.
TEST(speaker_load, Failures) {
    const std::string nope = fx("nope.gguf");
    struct Case {
        std::string gguf, basis, last_line;
    } cases[] = {
        {"nope.gguf", "mel_basis.bin", "gguf open " + nope + " FAIL\n"},
        {"enc_q8.gguf", "mel_basis.bin", "type q8_0 not supported\n"},
        {"enc_truncated.gguf", "mel_basis.bin", "read fail fc.weight\n"},
        {"enc.gguf", "nope.bin", "speaker_encoder_load: open " + fx("nope.bin") + " FAIL\n"},
        {"enc.gguf", "mel_short.bin", "speaker_encoder_load: read " + fx("mel_short.bin") + " FAIL\n"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        SpeakerEncoder* enc = speaker_encoder_load(fx(c.gguf).c_str(), fx(c.basis).c_str());
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(enc, nullptr) << c.gguf << " " << c.basis;
        // Only the last line is compared, so messages printed earlier in the load do not matter;
        // the whole output is shown on a mismatch.
        EXPECT_EQ(last_line(err), c.last_line) << err;
        // Does nothing when the load failed as expected; it releases the encoder if a case wrongly
        // loads.
        speaker_encoder_free(enc);
    }
}

TEST(speaker_load, WeightsWidenedAndFilterbankTail) {
    // A filterbank with one value more loads; the extra value is ignored.
    Enc e("enc.gguf", "mel_long.bin");
    ASSERT_NE(e.p, nullptr);
    std::vector<float> file;
    ASSERT_TRUE(yd_read_f32_all(fx("mel_long.bin").c_str(), file));
    ASSERT_EQ(file.size(), 65665u);
    // The file holds 65665 values and the encoder must keep the first 65664, equal to the last bit
    // of precision that float comparison sees.
    EXPECT_EQ(e.p->mel_basis, std::vector<float>(file.begin(), file.end() - 1));

    EXPECT_EQ(e.p->tensors.size(), 76u);
    // Holds for tensors stored as F32 and as F16 alike: after the load, no other type may remain
    // in the map.
    for (const auto& kv : e.p->tensors) EXPECT_EQ(kv.second->type, GGML_TYPE_F32) << kv.first;
    // stored as F16 in the fixture: [1, 384, 1024] widened in place
    const ggml_tensor* fc = e.p->tensors.at("fc.weight");
    EXPECT_EQ(fc->ne[0], 1);
    EXPECT_EQ(fc->ne[1], 384);
    EXPECT_EQ(fc->ne[2], 1024);
}

// The variable has to be in place before each load, since the count is checked on the freshly
// loaded encoder. Unset gives 6.
TEST(speaker_load, ThreadsFromEnvironment) {
    const std::string g = fx("enc.gguf"), b = fx("mel_basis.bin");
    struct Case {
        const char* value;  // nullptr: unset
        int threads;
    } cases[] = {{nullptr, 6}, {"2", 2}, {"3", 3}};
    for (const Case& c : cases) {
        if (c.value)
            setenv("YDTTS_SPK_THREADS", c.value, 1);
        else
            unsetenv("YDTTS_SPK_THREADS");
        SpeakerEncoder* enc = speaker_encoder_load(g.c_str(), b.c_str());
        ASSERT_NE(enc, nullptr);
        EXPECT_EQ(enc->n_threads, c.threads) << (c.value ? c.value : "unset");
        speaker_encoder_free(enc);
    }
    // The environment belongs to the whole process, so a value left here would reach the loads of
    // later tests.
    unsetenv("YDTTS_SPK_THREADS");
}

// Covers the null encoder on each entry point, then the shortest waveform that encodes: 384
// samples give nothing, 385 give a full x-vector of 1024 finite values.
TEST(speaker_encode, NullEncoderAndShortWaveforms) {
    speaker_encoder_free(nullptr);
    EXPECT_TRUE(speaker_encoder_encode_waveform(nullptr, speech(24000)).empty());
    EXPECT_TRUE(speaker_encoder_encode_wav(nullptr, fx("wav/en_24000_m16.wav").c_str()).empty());
    ::testing::internal::CaptureStderr();
    // Even with a null encoder the missing file is reported, which pins the order: the wav is
    // opened before the encoder is looked at.
    EXPECT_TRUE(speaker_encoder_encode_wav(nullptr, fx("wav/nope.wav").c_str()).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "open " + fx("wav/nope.wav") + " FAIL\n");

    Enc e("enc.gguf");
    ASSERT_NE(e.p, nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(speaker_encoder_encode_waveform(e.p, speech(384)).empty());
    EXPECT_TRUE(speaker_encoder_encode_waveform(e.p, {}).empty());
    ::testing::internal::GetCapturedStderr();
    const std::vector<float> v = speaker_encoder_encode_waveform(e.p, speech(385));
    ASSERT_EQ(v.size(), 1024u);
    for (float x : v) ASSERT_TRUE(std::isfinite(x));
}

// The same tensors in another order or alignment (tests/fixtures/gen_layouts.py) give the very
// x-vector of the generator's own file.
TEST(speaker_load, EveryLayoutGivesTheSameXVector) {
    const std::string dir = std::string(YDRELA_FIXTURE_ROOT) + "/layouts-cp1-dec1-spk2-v1/speaker/";
    const std::vector<float> wave = speech(24000);
    std::vector<float> want;
    for (const char* layout : {"original", "reversed", "split", "align1", "align64k"}) {
        SCOPED_TRACE(layout);
        SpeakerEncoder* enc = speaker_encoder_load((dir + layout + ".gguf").c_str(), fx("mel_basis.bin").c_str());
        ASSERT_NE(enc, nullptr);
        enc->n_threads = 2;
        const std::vector<float> v = speaker_encoder_encode_waveform(enc, wave);
        // Freed before the assertions, so a failed one cannot leak the encoder.
        speaker_encoder_free(enc);
        ASSERT_EQ(v.size(), 1024u);
        // The first layout, "original", becomes the reference, and the other four are held against
        // it.
        if (want.empty()) want = v;
        // Compares bits, not values within a tolerance. The size assertion above keeps memcmp
        // inside both buffers.
        EXPECT_EQ(std::memcmp(v.data(), want.data(), v.size() * sizeof(float)), 0);
    }
}

// Weights that load but do not fit the graph: every encoding says why and returns nothing.
TEST(speaker_encode, MissingOrMisshapenWeights) {
    // All three files must pass the loader; the fault shows only when an encoding looks up or
    // checks the weight. The expected line is the entire stderr output, so one encoding reports
    // one problem.
    struct Case {
        const char* gguf;
        const char* line;
    } cases[] = {
        {"enc_no_asp_bias.gguf", "missing tensor asp.conv.bias\n"},
        {"enc_bad_fc.gguf", "spk_forward: fc.weight [1, 384, 1000, 1] has the wrong output channels\n"},
        {"enc_bad_res.gguf",
         "spk_forward: blocks.2.res2net_block.blocks.3.conv.weight [5, 64, 64, 1] has the wrong kernel width\n"},
    };
    const std::vector<float> wave = speech(24000);
    for (const Case& c : cases) {
        Enc e(c.gguf);
        ASSERT_NE(e.p, nullptr) << c.gguf;
        // The second round shows that a refusal leaves the encoder in a state where the next call
        // fails in the same way, with the same message.
        for (int round = 0; round < 2; ++round) {
            ::testing::internal::CaptureStderr();
            EXPECT_TRUE(speaker_encoder_encode_waveform(e.p, wave).empty()) << c.gguf;
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
        }
    }
}

// Only the waveform entry can receive more than 15 s; what does not fit the forward arena is
// refused before anything is allocated.
TEST(speaker_encode, TooLongForTheArena) {
    Enc e("enc.gguf");
    ASSERT_NE(e.p, nullptr);
    ::testing::internal::CaptureStderr();
    // 120 s is 2,880,000 samples, which the message counts as 11250 mel frames, or 256 samples a
    // frame.
    const std::vector<float> v = speaker_encoder_encode_waveform(e.p, speech(24000 * 120));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(v.empty());
    // A result of 0 from rfind at position 0 means the message starts with this text. The byte
    // count that follows is left unchecked, so a change in the memory estimate does not break the
    // test; the arena size, 512 MiB, is checked below.
    EXPECT_EQ(err.rfind("spk_forward: 11250 mel frames need ", 0), 0u) << err;
    EXPECT_NE(err.find("more than the 536870912-byte arena\n"), std::string::npos) << err;
}

// A dump path that cannot be opened must cost nothing: the x-vector still comes out at full size
// and stderr stays empty.
TEST(speaker_encode, UnwritableDumpIsSkipped) {
    Enc e("enc.gguf");
    ASSERT_NE(e.p, nullptr);
    setenv("YDTTS_DUMP_B2", "/nonexistent-dir/b2.f32", 1);
    ::testing::internal::CaptureStderr();
    const std::vector<float> v = speaker_encoder_encode_waveform(e.p, speech(24000));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Cleared before the checks, so later encodings in this process do not see the dump path.
    unsetenv("YDTTS_DUMP_B2");
    EXPECT_EQ(v.size(), 1024u);
    EXPECT_EQ(err, "");
}
