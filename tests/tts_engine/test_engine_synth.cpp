// One request end to end on the generated model: output modes, statuses, voice override,
// end-of-speech control.
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tts_test_support.h"
#include "ydrela_text_tokenizer.h"

using namespace tts_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

const char* kText = "Bonjour tout le monde.";

class Synth : public testing::Test {
protected:
    static TtsEngine* engine;
    static std::string load_log;
    static void SetUpTestSuite() {
        TtsEngineLoadCfg c = load_cfg(model_dir());
        c.cp_cache = true;
        CaptureStderr();
        engine = tts_engine_load(c);
        load_log = GetCapturedStderr();
    }
    static void TearDownTestSuite() {
        tts_engine_free(engine);
        engine = nullptr;
    }
    void SetUp() override { ASSERT_NE(engine, nullptr) << load_log; }

    // Runs one request with its stderr captured into log.
    TtsSynthesizeResult run(const TtsSynthesizeCfg& c) {
        CaptureStderr();
        TtsSynthesizeResult r = tts_engine_synthesize(engine, c);
        log = GetCapturedStderr();
        return r;
    }
    int n_text(const char* text) const {
        return (int)ydrela::tts::yd_tok_encode_tts_prompt(engine->tok, text).size() - 8;
    }
    std::vector<float> voice_row() const {
        const size_t h = engine->hidden_size;
        return std::vector<float>(&engine->codec_prefix[4 * h], &engine->codec_prefix[5 * h]);
    }

    TempDir tmp;
    std::string log;
};
TtsEngine* Synth::engine = nullptr;
std::string Synth::load_log;

std::vector<int32_t> read_codes(const std::string& path) {
    const std::vector<char> b = read_bytes(path);
    std::vector<int32_t> c(b.size() / 4);
    std::memcpy(c.data(), b.data(), c.size() * 4);
    return c;
}

// Temporaries of this process's child-process requests still in the folder.
std::vector<std::string> child_temporaries() {
    std::vector<std::string> left;
    const std::string pid = std::to_string(getpid());
    if (DIR* d = opendir("/data/local/tmp")) {
        while (const dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.rfind("ydrela_codes_" + pid + "_", 0) == 0 || n.rfind("ydrela_wav_" + pid + "_", 0) == 0)
                left.push_back(n);
        }
        closedir(d);
    }
    return left;
}

int max_abs_diff(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
    if (a.size() != b.size()) return 1 << 20;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

TEST_F(Synth, OneShotWritesOneWavOfAllFrames) {
    EXPECT_TRUE(contains(load_log, "talker: CPU\n")) << load_log;
    EXPECT_TRUE(contains(load_log, "(talker_n_embd=1024, npe=1, yd_tok=1, cp_cache=1, spk_enc=0)\n")) << load_log;
    const std::string out = tmp / "a.wav", dump = tmp / "codes.bin";
    ScopedEnv d("YDTTS_DUMP_CODES", dump.c_str());
    const TtsSynthesizeResult r = run(greedy(kText, out.c_str(), 12));
    ASSERT_EQ(r.status, 0) << log;
    ASSERT_GT(r.n_frames, 0);
    EXPECT_EQ(r.n_chunks, 1);
    EXPECT_EQ(read_bytes(out).size(), 44u + 2u * 1920u * r.n_frames);
    EXPECT_DOUBLE_EQ(r.audio_s, r.n_frames / 12.0);
    EXPECT_EQ(r.total_s, ((r.prefill_s + r.talker_s) + r.cp_s) + r.decoder_s);
    EXPECT_GT(r.prefill_s, 0.0);
    EXPECT_GT(r.cp_s, 0.0);
    EXPECT_GT(r.decoder_s, 0.0);
    EXPECT_EQ(r.ttfb_s, 0.0);
    const std::vector<int32_t> codes = read_codes(dump);
    ASSERT_EQ(codes.size(), 16u * r.n_frames);
    for (size_t i = 0; i < codes.size(); ++i) {
        EXPECT_GE(codes[i], 0);
        EXPECT_LT(codes[i], 2048) << "code " << i;
    }
    EXPECT_TRUE(contains(log, "codes dumped to " + dump + " (" + std::to_string(r.n_frames) + " frames × 16)\n")) << log;
}

// Every mode speaks the same codes; streaming re-decodes prefixes of them, so its samples match
// the one-shot ones up to the decoder's float noise on prefixes (1e-5, well under one PCM step
// except where a sample sits on a rounding edge).
TEST_F(Synth, OutputModesAgree) {
    mkdir("/data", 0755);
    mkdir("/data/local", 0755);
    mkdir("/data/local/tmp", 0777);
    const std::string ref_wav = tmp / "oneshot.wav", ref_dump = tmp / "oneshot.bin";
    TtsSynthesizeResult ref;
    {
        ScopedEnv d("YDTTS_DUMP_CODES", ref_dump.c_str());
        ref = run(greedy(kText, ref_wav.c_str(), 7));
    }
    ASSERT_EQ(ref.status, 0) << log;
    ASSERT_EQ(ref.n_frames, 7) << "the fixture text speaks at least 7 frames";
    const std::vector<int16_t> ref_samples = wav_samples(ref_wav);

    const std::string exe = bin() + "/ydrela_decoder_morrab", gguf = model_dir() + "/qwen3tts_decoder.gguf";
    struct Case { const char* name; const char* chunk; bool subproc; int max_frames; int chunks; };
    const Case cases[] = {
        {"stream3", "3", false, 7, 3},             // frames 3, 6 in the loop, 7 after it
        {"stream3_6", "3", false, 6, 2},           // nothing left after the loop
        {"stream1", "1", false, 4, 4},
        {"stream_large", "100", false, 7, 1},
        {"stream_wins_over_child", "3", true, 7, 3},
        {"child", nullptr, true, 7, 1},
        {"negative_chunk_is_oneshot", "-2", false, 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = tmp / (std::string(c.name) + ".wav"), dump = tmp / (std::string(c.name) + ".bin");
        ScopedEnv e1("YDTTS_STREAM_CHUNK", c.chunk), e2("YDTTS_DECODER_SUBPROC", c.subproc ? exe.c_str() : nullptr),
            e3("YDTTS_DECODER_GGUF", c.subproc ? gguf.c_str() : nullptr), e4("YDTTS_DUMP_CODES", dump.c_str());
        const TtsSynthesizeResult r = run(greedy(kText, out.c_str(), c.max_frames));
        ASSERT_EQ(r.status, 0) << log;
        EXPECT_EQ(r.n_frames, c.max_frames);
        EXPECT_EQ(r.n_chunks, c.chunks);
        std::vector<int32_t> want = read_codes(ref_dump);
        want.resize(16u * c.max_frames);
        EXPECT_EQ(read_codes(dump), want);
        std::vector<int16_t> want_samples = ref_samples;
        // a shorter request is a prefix of the same speech
        want_samples.resize(1920u * c.max_frames);
        EXPECT_LE(max_abs_diff(wav_samples(out), want_samples), 1);
        const bool streaming = c.chunk && std::atoi(c.chunk) >= 1;
        if (streaming) {
            EXPECT_GT(r.ttfb_s, 0.0);
        } else {
            EXPECT_EQ(r.ttfb_s, 0.0);
        }
        EXPECT_GT(r.decoder_s, 0.0);
        EXPECT_EQ(r.total_s, ((r.prefill_s + r.talker_s) + r.cp_s) + r.decoder_s);
    }
    // the child's temporary codes file is gone, its WAV was moved
    EXPECT_EQ(child_temporaries(), std::vector<std::string>());
}

// Two engines of one process decode through the child at the same moment: each request writes
// and reads its own temporaries, in the same folder, and each speaks its own codes.
TEST_F(Synth, ConcurrentChildDecodingsKeepTheirOwnFiles) {
    mkdir("/data", 0755);
    mkdir("/data/local", 0755);
    mkdir("/data/local/tmp", 0777);
    TtsEngineLoadCfg c = load_cfg(model_dir());
    c.cp_cache = true;
    CaptureStderr();
    TtsEngine* other = tts_engine_load(c);
    log = GetCapturedStderr();
    ASSERT_NE(other, nullptr) << log;

    struct Req { TtsEngine* e; const char* text; int frames; std::string ref, out; TtsSynthesizeResult r; };
    Req reqs[2] = {{engine, kText, 6, tmp / "ref_a.wav", tmp / "a.wav", {}},
                   {other, "Bonsoir, comment allez-vous ?", 4, tmp / "ref_b.wav", tmp / "b.wav", {}}};
    for (Req& q : reqs) ASSERT_EQ(tts_engine_synthesize(q.e, greedy(q.text, q.ref.c_str(), q.frames)).status, 0);

    // The program records the two temporary names it is given, then decodes.
    const std::string names = tmp / "names.txt", logger = tmp / "logger.sh";
    write_bytes(logger, "#!/bin/sh\necho \"$2 $4\" >> '" + names + "'\nexec '" + bin() + "/ydrela_decoder_morrab' \"$@\"\n");
    chmod(logger.c_str(), 0755);
    {
        ScopedEnv e1("YDTTS_DECODER_SUBPROC", logger.c_str()),
            e2("YDTTS_DECODER_GGUF", (model_dir() + "/qwen3tts_decoder.gguf").c_str());
        CaptureStderr();
        std::thread second([&] { reqs[1].r = tts_engine_synthesize(other, greedy(reqs[1].text, reqs[1].out.c_str(), 4)); });
        reqs[0].r = tts_engine_synthesize(engine, greedy(reqs[0].text, reqs[0].out.c_str(), 6));
        second.join();
        log = GetCapturedStderr();
    }
    tts_engine_free(other);
    for (const Req& q : reqs) {
        SCOPED_TRACE(q.text);
        ASSERT_EQ(q.r.status, 0) << log;
        EXPECT_EQ(q.r.n_chunks, 1);
        EXPECT_LE(max_abs_diff(wav_samples(q.out), wav_samples(q.ref)), 1);
    }
    std::ifstream in(names);
    std::string codes[2], wavs[2];
    ASSERT_TRUE(in >> codes[0] >> wavs[0] >> codes[1] >> wavs[1]);
    EXPECT_NE(codes[0], codes[1]);
    EXPECT_NE(wavs[0], wavs[1]);
    const std::string pid = std::to_string(getpid());
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(codes[i].rfind("/data/local/tmp/ydrela_codes_" + pid + "_", 0), 0u) << codes[i];
        EXPECT_EQ(wavs[i].rfind("/data/local/tmp/ydrela_wav_" + pid + "_", 0), 0u) << wavs[i];
    }
    EXPECT_EQ(child_temporaries(), std::vector<std::string>());
}

TEST_F(Synth, NoFrameWritesAnEmptyWav) {
    mkdir("/data", 0755);
    mkdir("/data/local", 0755);
    mkdir("/data/local/tmp", 0777);
    const std::string exe = bin() + "/ydrela_decoder_morrab", gguf = model_dir() + "/qwen3tts_decoder.gguf";
    struct Case { const char* name; int max_frames; const char* chunk; bool subproc; int chunks; };
    const Case cases[] = {{"oneshot0", 0, nullptr, false, 1}, {"oneshot_neg", -5, nullptr, false, 1},
                          {"stream0", 0, "4", false, 0}, {"child0", 0, nullptr, true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = tmp / (std::string(c.name) + ".wav");
        ScopedEnv e1("YDTTS_STREAM_CHUNK", c.chunk), e2("YDTTS_DECODER_SUBPROC", c.subproc ? exe.c_str() : nullptr),
            e3("YDTTS_DECODER_GGUF", c.subproc ? gguf.c_str() : nullptr);
        const TtsSynthesizeResult r = run(greedy(kText, out.c_str(), c.max_frames));
        EXPECT_EQ(r.status, 0) << log;
        EXPECT_EQ(r.n_frames, 0);
        EXPECT_EQ(r.n_chunks, c.chunks);
        const std::vector<char> b = read_bytes(out);
        ASSERT_EQ(b.size(), 44u);
        uint32_t riff = 0, data = 1;
        std::memcpy(&riff, &b[4], 4);
        std::memcpy(&data, &b[40], 4);
        EXPECT_EQ(riff, 36u);
        EXPECT_EQ(data, 0u);
    }
}

TEST_F(Synth, ChildProcessFailures) {
    mkdir("/data", 0755);
    mkdir("/data/local", 0755);
    mkdir("/data/local/tmp", 0777);
    const std::string gguf = model_dir() + "/qwen3tts_decoder.gguf";
    const std::string exit3 = tmp / "exit3.sh", killed = tmp / "killed.sh";
    write_bytes(exit3, "#!/bin/sh\nexit 3\n");
    write_bytes(killed, "#!/bin/sh\nkill -9 $$\n");
    chmod(exit3.c_str(), 0755);
    chmod(killed.c_str(), 0755);
    const std::string good_exe = bin() + "/ydrela_decoder_morrab";
    struct Case { const char* name; std::string exe; std::string out; int status; std::string message; };
    const std::string missing_dir_out = tmp / "no/such/dir/out.wav";
    const Case cases[] = {
        {"exit3", exit3, tmp / "e.wav", -9, "subproc exited code=3\n"},
        {"signal", killed, tmp / "k.wav", -9, "subproc exited code=0\n"},
        {"no_program", tmp / "missing_program", tmp / "m.wav", -9, "subproc exited code=127\n"},
        {"rename", good_exe, missing_dir_out, -10, "subproc rename WAV /data/local/tmp/ydrela_wav_" + std::to_string(getpid()) + "_"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv e1("YDTTS_DECODER_SUBPROC", c.exe.c_str()), e2("YDTTS_DECODER_GGUF", gguf.c_str());
        const TtsSynthesizeResult r = run(greedy(kText, c.out.c_str(), 2));
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(contains(log, c.message)) << log;
        EXPECT_EQ(r.n_frames, 2);
        EXPECT_GT(r.decoder_s, 0.0);
        EXPECT_EQ(r.total_s, 0.0);
        EXPECT_NE(access(c.out.c_str(), F_OK), 0);
    }
    // The rename case named its temporary WAV; a failed request leaves no temporary behind.
    const std::string wav_prefix = "subproc rename WAV /data/local/tmp/ydrela_wav_" + std::to_string(getpid()) + "_";
    const size_t at = log.find(wav_prefix);
    ASSERT_NE(at, std::string::npos) << log;
    const size_t end = log.find(".wav -> " + missing_dir_out + " FAIL\n", at);
    ASSERT_NE(end, std::string::npos) << log;
    const unsigned last = (unsigned)std::stoul(log.substr(at + wav_prefix.size(), end - at - wav_prefix.size()));
    EXPECT_EQ(child_temporaries(), std::vector<std::string>());

    // The temporary codes file of the next request cannot be made.
    const std::string codes_tmp =
        "/data/local/tmp/ydrela_codes_" + std::to_string(getpid()) + "_" + std::to_string(last + 1) + ".bin";
    unlink(codes_tmp.c_str());
    ASSERT_EQ(mkdir(codes_tmp.c_str(), 0700), 0);
    ScopedEnv e1("YDTTS_DECODER_SUBPROC", good_exe.c_str()), e2("YDTTS_DECODER_GGUF", gguf.c_str());
    const TtsSynthesizeResult r = run(greedy(kText, (tmp / "c.wav").c_str(), 2));
    rmdir(codes_tmp.c_str());
    EXPECT_EQ(r.status, -7);
    EXPECT_TRUE(contains(log, "subproc: fopen codes FAIL\n")) << log;
}

TEST_F(Synth, RequestFailures) {
    const std::string out = tmp / "x.wav";
    EXPECT_EQ(tts_engine_synthesize(nullptr, greedy(kText, out.c_str(), 2)).status, -1);
    EXPECT_EQ(run(greedy(nullptr, out.c_str(), 2)).status, -1);
    EXPECT_EQ(log, "");
    EXPECT_EQ(run(greedy(kText, nullptr, 2)).status, -1);
    EXPECT_EQ(log, "");

    // a WAV that cannot be written
    const std::string bad = tmp / "missing/x.wav";
    TtsSynthesizeResult r = run(greedy(kText, bad.c_str(), 2));
    EXPECT_EQ(r.status, -6);
    EXPECT_EQ(r.n_frames, 2);
    EXPECT_EQ(r.total_s, 0.0);
    EXPECT_TRUE(contains(log, "tts_engine_synthesize: WAV write FAIL " + bad + "\n")) << log;

    // a prompt longer than the talker's 1024 positions fails in the prefill, with the voice row
    // restored after a valid override
    const std::vector<float> before = voice_row();
    std::vector<float> voice(1024, 0.25f);
    std::string longer;
    for (int i = 0; i < 1100; ++i) longer += " a";
    TtsSynthesizeCfg c = greedy(longer.c_str(), out.c_str(), 2);
    c.xvector_override = voice.data();
    c.xvector_len = 1024;
    r = run(c);
    EXPECT_EQ(r.status, -4);
    EXPECT_EQ(r.n_frames, 0);
    EXPECT_EQ(r.prefill_s, 0.0);
    EXPECT_TRUE(contains(log, "tts_engine_synthesize: prefill FAIL\n")) << log;
    EXPECT_EQ(voice_row(), before);
}

// The prompt and the frames share the talker's 1024 positions: once they are used up the frame
// decode fails, the loop stops, and the frames so far are still written. Streaming decodes a
// chunk before the talker's step of its last frame: the chunk of the frame whose step failed
// must not reach the WAV nor the chunk count.
TEST_F(Synth, FullContextEndsTheLoopWithItsFrames) {
    std::string text;
    for (int i = 0; i < 1005; ++i) text += " a";
    const int L = n_text(text.c_str()) + 11;
    ASSERT_LT(L, 1024);
    const int room = 1024 - L;
    ASSERT_GE(room, 3);
    struct Case { const char* chunk; int chunks; };
    const Case cases[] = {
        {nullptr, 1},
        {"1", room},                            // one per counted frame, none for the failed one
        {"3", room / 3 + (room % 3 ? 1 : 0)},   // the rest decoded after the loop
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk ? c.chunk : "oneshot");
        const std::string out = tmp / "full.wav", dump = tmp / "full.bin";
        ScopedEnv d("YDTTS_DUMP_CODES", dump.c_str()), e("YDTTS_EOS_BOOST", "0"), s("YDTTS_STREAM_CHUNK", c.chunk);
        const TtsSynthesizeResult r = run(greedy(text.c_str(), out.c_str(), room + 10));
        EXPECT_EQ(r.status, -5) << log;
        EXPECT_EQ(r.n_frames, room);
        EXPECT_EQ(read_bytes(dump).size(), 64u * room);
        EXPECT_EQ(read_bytes(out).size(), 44u + 2u * 1920u * room);
        EXPECT_GT(r.total_s, 0.0);
        EXPECT_EQ(r.n_chunks, c.chunks);
    }
}

TEST_F(Synth, EngineWithoutTokenizer) {
    TtsEngineLoadCfg c = load_cfg(model_dir());
    c.vocab_gguf = "";
    c.cp_cache = true;
    CaptureStderr();
    TtsEngine* e = tts_engine_load(c);
    const std::string l = GetCapturedStderr();
    ASSERT_NE(e, nullptr) << l;
    EXPECT_TRUE(contains(l, "yd_tok=0, cp_cache=1, spk_enc=0)\n")) << l;
    CaptureStderr();
    const TtsSynthesizeResult r = tts_engine_synthesize(e, greedy(kText, (tmp / "t.wav").c_str(), 2));
    EXPECT_EQ(GetCapturedStderr(), "tts_engine_synthesize: pas de tokenizer chargé (vocab_gguf manquant au load)\n");
    EXPECT_EQ(r.status, -2);
    tts_engine_free(e);
}

TEST_F(Synth, VoiceOverrideLastsOneRequest) {
    const std::vector<float> before = voice_row();
    const std::string plain = tmp / "plain.wav", voiced = tmp / "voiced.wav", after = tmp / "after.wav";
    ASSERT_EQ(run(greedy(kText, plain.c_str(), 6)).status, 0);

    // the wrong length is reported and ignored
    std::vector<float> voice(1024);
    for (size_t i = 0; i < voice.size(); ++i) voice[i] = 3.0f * std::sin(0.37f * i);
    TtsSynthesizeCfg c = greedy(kText, voiced.c_str(), 6);
    c.xvector_override = voice.data();
    c.xvector_len = 1000;
    ASSERT_EQ(run(c).status, 0);
    EXPECT_TRUE(contains(log, "tts_engine_synthesize: xvector_override de longueur 1000 != hidden 1024, ignoré\n"))
        << log;
    EXPECT_EQ(read_bytes(voiced), read_bytes(plain));

    // a null override with a length says nothing
    c.xvector_override = nullptr;
    c.xvector_len = 7;
    ASSERT_EQ(run(c).status, 0);
    EXPECT_FALSE(contains(log, "xvector_override")) << log;

    c.xvector_override = voice.data();
    c.xvector_len = 1024;
    ASSERT_EQ(run(c).status, 0);
    EXPECT_NE(read_bytes(voiced), read_bytes(plain));
    EXPECT_EQ(voice_row(), before);
    ASSERT_EQ(run(greedy(kText, after.c_str(), 6)).status, 0);
    EXPECT_EQ(read_bytes(after), read_bytes(plain));
}

// The hard fallback arms at 3 x ((8 x n_text) / 3) and boosts eos by 4, 8, 12, ... until it wins.
TEST_F(Synth, EndOfSpeechArmsAtTheHardThreshold) {
    const char* text = "Oui";
    const int nt = n_text(text);
    ASSERT_GE(nt, 1);
    const int hard = 3 * ((8 * nt) / 3);
    const std::string out = tmp / "eos.wav";
    TtsSynthesizeResult r = run(greedy(text, out.c_str(), 200));
    ASSERT_EQ(r.status, 0) << log;
    EXPECT_TRUE(contains(log, "eos: armed HARD-FALLBACK at step " + std::to_string(hard) + " (rank=")) << log;
    EXPECT_FALSE(contains(log, "NATURAL")) << log;
    EXPECT_GT(r.n_frames, hard - 1);
    EXPECT_LT(r.n_frames, 200) << "the boost must end the speech";

    // switched off: no arming at all, the loop runs to its limit
    ScopedEnv off("YDTTS_EOS_BOOST", "0");
    r = run(greedy(text, out.c_str(), hard + 3));
    EXPECT_FALSE(contains(log, "eos: armed")) << log;
    EXPECT_EQ(r.n_frames, hard + 3);
}

TEST_F(Synth, EmptyTextArmsOnThePrefill) {
    EXPECT_EQ(n_text(""), 0);
    const TtsSynthesizeResult r = run(greedy("", (tmp / "empty.wav").c_str(), 50));
    ASSERT_EQ(r.status, 0) << log;
    EXPECT_TRUE(contains(log, "eos: armed HARD-FALLBACK at step 0 (rank=")) << log;
    EXPECT_LT(r.n_frames, 50);
}

// A talker repetition penalty below 1 multiplies the last token's positive logit: the same token
// wins every frame, fills eight frames, and its ninth occurrence ends the loop unused.
TEST_F(Synth, NinthIdenticalTokenEndsTheLoop) {
    const std::string out = tmp / "stuck.wav", dump = tmp / "stuck.bin";
    ScopedEnv d("YDTTS_DUMP_CODES", dump.c_str());
    TtsSynthesizeCfg c = greedy(kText, out.c_str(), 30);
    c.talker_repetition_penalty = 0.01f;
    const TtsSynthesizeResult r = run(c);
    ASSERT_EQ(r.status, 0) << log;
    EXPECT_EQ(r.n_frames, 8);
    EXPECT_TRUE(contains(log, "eos: degeneration break at step 8\n")) << log;
    const std::vector<int32_t> codes = read_codes(dump);
    ASSERT_EQ(codes.size(), 16u * 8);
    for (int t = 1; t < 8; ++t) EXPECT_EQ(codes[16 * t], codes[0]) << t;
    EXPECT_EQ(read_bytes(out).size(), 44u + 2u * 1920u * 8);
}

TEST_F(Synth, DebugLinesForTheFirstFourFrames) {
    ScopedEnv dbg("YDTTS_DBG_CP", "0");
    const TtsSynthesizeResult r = run(greedy(kText, (tmp / "dbg.wav").c_str(), 6));
    ASSERT_EQ(r.status, 0);
    for (int s = 0; s < 6; ++s)
        EXPECT_EQ(contains(log, "dbg_cp s=" + std::to_string(s) + " cb0="), s <= 3) << s << "\n" << log;
}

}  // namespace

namespace {

// The WAV conversion of one float sample: clamped, scaled by 32767, halves away from zero.
int pcm16(float x) {
    if (x > 1.0f) x = 1.0f;
    if (x < -1.0f) x = -1.0f;
    const float y = x * 32767.0f;
    return std::isnan(y) ? 0 : (int)std::round(y);
}

// Each WAV sample must be the conversion of a value within 1e-5 of one decode of the whole
// request's codes (the decoder's rounding between a whole decode and decodes in pieces).
void expect_whole_decode(TtsEngine* e, const std::string& wav, const std::vector<int32_t>& codes, int frames) {
    ASSERT_EQ(codes.size(), 16u * frames);
    std::vector<int> m(16u * frames);
    for (int t = 0; t < frames; ++t)
        for (int q = 0; q < 16; ++q) m[(size_t)q * frames + t] = codes[(size_t)t * 16 + q];
    const std::vector<float> ref = e->decoder.forward(m, frames);
    ASSERT_EQ(ref.size(), 1920u * frames);
    const std::vector<int16_t> got = wav_samples(wav);
    ASSERT_EQ(got.size(), ref.size());
    int bad = 0;
    for (size_t i = 0; i < ref.size() && bad < 5; ++i) {
        const int lo = pcm16(ref[i] - 1e-5f), hi = pcm16(ref[i] + 1e-5f);
        if (got[i] < lo || got[i] > hi) {
            ADD_FAILURE() << "sample " << i << " (frame " << i / 1920 << "): " << got[i] << ", whole decode "
                          << ref[i] << " gives " << lo << ".." << hi;
            ++bad;
        }
    }
}

}  // namespace

// The decoder works beside the frame loop, in one pass and in chunks of every size (one longer
// than the request included): the WAV is one whole decode of the request's codes within the
// decoder's rounding, chunks come in their number, and first audio is reported when streaming.
TEST_F(Synth, DecodingBesideTheLoopGivesTheWholeDecode) {
    constexpr int kFrames = 11;
    ScopedEnv boost("YDTTS_EOS_BOOST", "0");
    struct Case { const char* chunk; int chunks; };
    const Case cases[] = {
        {nullptr, 1}, {"1", 11}, {"2", 6}, {"3", 4}, {"4", 3}, {"7", 2}, {"11", 1}, {"40", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk ? c.chunk : "one pass");
        const std::string out = tmp / "w.wav", dump = tmp / "w.bin";
        ScopedEnv d("YDTTS_DUMP_CODES", dump.c_str()), s("YDTTS_STREAM_CHUNK", c.chunk);
        const TtsSynthesizeResult r = run(greedy(kText, out.c_str(), kFrames));
        ASSERT_EQ(r.status, 0) << log;
        ASSERT_EQ(r.n_frames, kFrames) << "the fixture speaks to the frame limit without the end-of-speech boost";
        EXPECT_EQ(r.n_chunks, c.chunks);
        EXPECT_EQ(r.ttfb_s > 0.0, c.chunk != nullptr);
        EXPECT_GT(r.decoder_s, 0.0);
        EXPECT_EQ(r.total_s, ((r.prefill_s + r.talker_s) + r.cp_s) + r.decoder_s);
        expect_whole_decode(engine, out, read_codes(dump), kFrames);
    }
}

// The talker step of frame `room` fails (the talker's positions are used up) after its codes were
// handed to the decoder, for every chunk size: that frame adds neither samples nor a chunk, and
// the frames before it are the whole decode of their codes.
TEST_F(Synth, FailedTalkerStepAddsNeitherSamplesNorChunk) {
    std::string text;
    for (int i = 0; i < 1005; ++i) text += " a";
    const int room = 1024 - (n_text(text.c_str()) + 11);
    ASSERT_GE(room, 3);
    ScopedEnv boost("YDTTS_EOS_BOOST", "0");
    const int chunks[] = {0, 1, 2, 3, 4, 7, room, room + 1, room + 5};
    for (int c : chunks) {
        SCOPED_TRACE("chunk " + std::to_string(c));
        const std::string out = tmp / "f.wav", dump = tmp / "f.bin";
        ScopedEnv d("YDTTS_DUMP_CODES", dump.c_str()), s("YDTTS_STREAM_CHUNK", std::to_string(c).c_str());
        const TtsSynthesizeResult r = run(greedy(text.c_str(), out.c_str(), room + 10));
        EXPECT_EQ(r.status, -5) << log;
        ASSERT_EQ(r.n_frames, room);
        EXPECT_EQ(r.n_chunks, c == 0 ? 1 : room / c + (room % c ? 1 : 0));
        expect_whole_decode(engine, out, read_codes(dump), room);
    }
}
