// Incremental decoding: every push's samples against one decode of the whole request (the
// decoder is causal, so a prefix decodes to leading samples), on every path the decoder computes by (CPU with
// fused kernels, CPU with plain operations, scheduler, device weights), and the stream's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoder.h"
#include "decoder_fixture.h"
#include "decoder_stream.h"
#include "ggml-cpu.h"
#include "scoped_env.h"

using ydrela::tts::Decoder;
using ydrela::tts::DecoderStream;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Frames t0 .. t0+n-1 of a codebook-major matrix of T frames.
std::vector<int> frames(const std::vector<int>& c, int T, int t0, int n) {
    std::vector<int> p((size_t)16 * n);
    for (int q = 0; q < 16; ++q)
        for (int t = 0; t < n; ++t) p[(size_t)q * n + t] = c[(size_t)q * T + t0 + t];
    return p;
}

double max_gap(const std::vector<float>& a, size_t a0, const std::vector<float>& b, size_t b0, size_t n) {
    double worst = 0;
    for (size_t i = 0; i < n; ++i) worst = std::max(worst, (double)std::fabs(a[a0 + i] - b[b0 + i]));
    return worst;
}

enum class Path { cpu_fused, cpu_plain, scheduler, device };

bool load(Decoder& d, const std::string& model, Path path) {
    if (model.rfind("../", 0) == 0) return d.load(fx(model));
    if (path == Path::cpu_fused || path == Path::cpu_plain) return d.load(fx(model));
    std::vector<ggml_backend_t> list;
    if (path == Path::device) {
#ifdef YDRELA_HTP_STUB
        ggml_backend_reg_t reg = ggml_backend_load(YDRELA_HTP_STUB);
        if (!reg) return false;
        list.push_back(ggml_backend_dev_init(ggml_backend_reg_dev_get(reg, 0), nullptr));
#else
        return false;
#endif
    }
    list.push_back(ggml_backend_cpu_init());
    d.owns_backends = true;
    return d.load_with_backends(fx(model), list) && d.sched;
}

class decoder_stream : public testing::Test {
protected:
    void SetUp() override {
        unsetenv("YDTTS_DECODER_PROFILE");
        unsetenv("DECODER_DEBUG_DUMP_DIR");
        setenv("GGML_NUM_THREADS", "2", 1);
    }
    void TearDown() override { ydrela::tts::decoder_use_fused_kernels(true); }
};

}  // namespace

// 1e-5: the bound forward's own prefixes keep (PrefixDecodesToLeadingSamples); products over a
// different number of frames may order their sums differently, about 1e-6 here, while one frame of
// context too few changes samples by 1e-2 and more. The 16 frames reach well past the farthest a
// sample looks back (about 6 code frames here, 5 of them the vocoder's).
TEST_F(decoder_stream, PushesGiveTheSamplesOfOneDecode) {
    const int T = 16;
    const std::vector<int> all = codes_for(T, 7);
    struct Case {
        const char* what;
        const char* model;
        Path path;
        std::vector<int> pushes;  // frames per push, the last one repeated until T frames are in
        int vocoder_frames = 0;   // per push: the new frames (0), or the whole prefix (1)
    };
    const std::vector<Case> cases = {
        {"chunk 1", "small_f32.gguf", Path::cpu_fused, {1}},
        {"chunk 2", "small_f32.gguf", Path::cpu_fused, {2}},
        {"chunk 3", "small_f32.gguf", Path::cpu_fused, {3}},
        {"chunk 4", "small_f32.gguf", Path::cpu_fused, {4}},
        {"chunk 7", "small_f32.gguf", Path::cpu_fused, {7}},
        {"chunk longer than the request", "small_f32.gguf", Path::cpu_fused, {40}},
        {"uneven chunks", "small_f32.gguf", Path::cpu_fused, {1, 5, 2, 3}},
        {"F16 weights, chunk 3", "small_f16.gguf", Path::cpu_fused, {3}},
        {"plain operations, chunk 1", "small_f32.gguf", Path::cpu_plain, {1}},
        {"plain operations, chunk 4", "small_f32.gguf", Path::cpu_plain, {4}},
        {"scheduler, chunk 1", "small_f32.gguf", Path::scheduler, {1}},
        {"scheduler, chunk 4", "small_f32.gguf", Path::scheduler, {4}},
#ifdef YDRELA_HTP_STUB
        {"device weights, chunk 2", "small_f32.gguf", Path::device, {2}},
#endif
        // a pre-convolution that sees the next frame changes earlier frames when it comes: every
        // push decodes its prefix, and its samples are that decode's, not the whole request's
        {"pre-convolution looking ahead, chunk 3", "../decoder-lookahead-v1/small_lookahead.gguf", Path::cpu_fused, {3}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ydrela::tts::decoder_use_fused_kernels(c.path != Path::cpu_plain);
        ScopedEnv sched("YDTTS_DECODER_SCHED", c.path == Path::scheduler ? "1" : nullptr);
        Decoder d;
        CaptureStderr();
        ASSERT_TRUE(load(d, c.model, c.path));
        GetCapturedStderr();
        const std::vector<float> whole = d.forward(all, T);
        ASSERT_EQ(whole.size(), 1920u * T);
        DecoderStream s(d);
        EXPECT_TRUE(s.push({}, 0).empty());  // no frame: no samples, and the stream goes on
        std::vector<float> streamed;
        int pushed = 0, i = 0;
        while (pushed < T) {
            const int n = std::min(c.pushes[std::min<size_t>(i, c.pushes.size() - 1)], T - pushed);
            const int64_t run_before = s.vocoder_frames_run();
            // thread counts vary from push to push: the engine picks one per call
            CaptureStderr();
            const std::vector<float> out = s.push(frames(all, T, pushed, n), n, 1 + i % 2);
            EXPECT_EQ(GetCapturedStderr(), "");
            ASSERT_EQ(out.size(), 1920u * n) << "push " << i;
            const std::vector<float> prefix = c.vocoder_frames ? d.forward(frames(all, T, 0, pushed + n), pushed + n) : whole;
            EXPECT_EQ(s.vocoder_frames_run() - run_before, c.vocoder_frames ? pushed + n : n);
            EXPECT_LE(max_gap(out, 0, prefix, 1920u * pushed, out.size()), 1e-5) << "push " << i;
            streamed.insert(streamed.end(), out.begin(), out.end());
            pushed += n;
            ++i;
            EXPECT_EQ(s.frames(), pushed);
        }
        ASSERT_EQ(streamed.size(), whole.size());
        d.unload();
    }
}

TEST_F(decoder_stream, FailedPushRefusesLaterPushes) {
    struct Case {
        const char* what;
        int bad_code;  // placed at codebook 3, frame 1 of the second push; 0: wrong count instead
        std::string message;
    };
    const std::vector<Case> cases = {
        {"code past its table", 2048, "Decoder::forward: code 2048 of codebook 3 at frame 1 outside 0..2047\n"},
        {"negative code", -5, "Decoder::forward: code -5 of codebook 3 at frame 1 outside 0..2047\n"},
        {"codes not 16 x n", 0, "Decoder::forward: 31 codes for T=2, expected 16 x T = 32\n"},
    };
    Decoder d;
    CaptureStderr();
    ASSERT_TRUE(d.load(fx("small_f32.gguf")));
    GetCapturedStderr();
    const std::vector<int> all = codes_for(6, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DecoderStream s(d);
        ASSERT_EQ(s.push(frames(all, 6, 0, 2), 2).size(), 2u * 1920);
        std::vector<int> bad = frames(all, 6, 2, 2);
        if (c.bad_code) bad[(size_t)3 * 2 + 1] = c.bad_code;
        else bad.pop_back();
        CaptureStderr();
        EXPECT_TRUE(s.push(bad, 2).empty());
        EXPECT_EQ(GetCapturedStderr(), c.message);
        EXPECT_EQ(s.frames(), 2);
        CaptureStderr();
        EXPECT_TRUE(s.push(frames(all, 6, 2, 2), 2).empty());
        EXPECT_EQ(GetCapturedStderr(), "DecoderStream::push: refused, an earlier push of this stream failed\n");
        EXPECT_EQ(s.frames(), 2);
        EXPECT_EQ(s.vocoder_frames_run(), 2);
    }
    // a stream on a decoder that holds no model fails at its first push
    Decoder none;
    DecoderStream s(none);
    CaptureStderr();
    EXPECT_TRUE(s.push(frames(all, 6, 0, 1), 1).empty());
    EXPECT_EQ(GetCapturedStderr(), "Decoder::forward: decoder not loaded\n");
    d.unload();
}
