// Engine load: manifest, tables, talker checks, device choice without the Hexagon device, failure
// table and release.
#include <algorithm>
#include <cstring>

#include "tts_test_support.h"
#include "ydrela_text_tokenizer.h"

using namespace tts_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Cases append lines to this text instead of editing it: a later line for the same key overrides
// an earlier one, so one appended line changes one setting and leaves the rest valid.
std::string base_manifest() {
    const std::vector<char> b = read_bytes(model_dir() + "/manifest_text.txt");
    return std::string(b.begin(), b.end());
}

// Loads and returns the engine (possibly null) with the stderr of the load.
TtsEngine* load(const TtsEngineLoadCfg& c, std::string& log) {
    // googletest holds one stderr capture at a time, so this helper must not be called while a
    // test has its own capture open. The text is collected before returning, which leaves the
    // caller free to start another.
    CaptureStderr();
    TtsEngine* e = tts_engine_load(c);
    log = GetCapturedStderr();
    return e;
}

// Each case builds its own directory from the fixture model, spoils one thing and expects a null
// engine plus the lines that name the cause. The null paths at the end need no directory and are
// checked apart.
TEST(TtsLoad, FailureTable) {
    struct Case {
        const char* name;
        std::vector<std::string> drop;  // model files left out of the directory
        std::string manifest;           // replaces the manifest when not empty
        std::string talker;             // talker file of the fixture
        std::string vocab;              // empty: the fixture's
        // An '@' stands for the case's temporary directory, whose name is known only inside the
        // loop. The messages must appear in the log in this order, though other lines may stand
        // between them.
        std::vector<std::string> messages;
    };
    const std::string fxd = fx();
    // The id cases sit on the first value outside the range: 3072 for a codec table of rows 0 to
    // 3071, and 151936 for a text table of 151936 rows. "role_ids" shrinks the text vocabulary to
    // 151000 and moves the three tts ids down to 1, 2 and 3, so that they pass and the built-in id
    // 151644 is the one reported. "zero_size" shows that a value without digits is read as 0 and
    // then refused.
    const Case cases[] = {
        {"no_manifest", {"manifest_text.txt"}, "", "talker.gguf", "", {"tts_engine_load: no manifest_text\n"}},
        {"missing_table", {"talker_tok_embd.bin"}, "", "talker.gguf", "",
         {"tts_engine: open @/talker_tok_embd.bin\n", "tts_engine_load: fixtures FAIL\n"}},
        {"missing_voice", {"norvel_xvector.bin"}, "", "talker.gguf", "",
         {"tts_engine: open @/norvel_xvector.bin\n", "tts_engine_load: fixtures FAIL\n"}},
        {"vocab", {}, "", "talker.gguf", "/nonexistent/vocab.gguf",
         {"tts_engine_load: vocab load FAIL /nonexistent/vocab.gguf\n"}},
        {"talker_missing", {}, "", "no_talker.gguf", "", {"talker load FAIL " + fxd + "/no_talker.gguf\n"}},
        {"talker_vocab_3073", {}, "", "talker_v3073.gguf", "",
         {"talker dims mismatch (n_embd=1024, n_vocab=3073, attendu 1024 / 3072)\n"}},
        {"cp", {"cp_heads.bin"}, "", "talker.gguf", "", {"CP load FAIL\n"}},
        {"decoder", {"qwen3tts_decoder.gguf"}, "", "talker.gguf", "", {"decoder load FAIL\n"}},
        // ids and sizes that would put a row outside its table
        {"codec_id", {}, base_manifest() + "codec_eos_id: 3072\n", "talker.gguf", "",
         {"tts_engine_load: manifest hors bornes (codec_eos_id=3072)\n"}},
        {"negative_id", {}, base_manifest() + "codec_think_id: -1\n", "talker.gguf", "",
         {"tts_engine_load: manifest hors bornes (codec_think_id=-1)\n"}},
        {"text_id", {}, base_manifest() + "tts_pad_token_id: 151936\n", "talker.gguf", "",
         {"tts_engine_load: manifest hors bornes (tts_pad_token_id=151936)\n"}},
        {"role_ids", {}, base_manifest() + "text_vocab_size: 151000\ntts_bos_token_id: 1\ntts_eos_token_id: 2\n"
                                           "tts_pad_token_id: 3\n", "talker.gguf", "",
         {"tts_engine_load: manifest hors bornes (text id 151644=151644)\n"}},
        {"zero_size", {}, base_manifest() + "hidden_size: abc\n", "talker.gguf", "",
         {"tts_engine_load: manifest hors bornes (hidden_size=0)\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        std::vector<std::string> drop = c.drop;
        // The fixture's manifest is added to the dropped files so that the directory holds the
        // text written here in its place. With an empty manifest field nothing is written, which
        // is how "no_manifest" ends up with none at all.
        if (!c.manifest.empty()) {
            drop.push_back("manifest_text.txt");
            write_bytes(d / "manifest_text.txt", c.manifest);
        }
        link_model(d, drop);
        TtsEngineLoadCfg cfg = load_cfg(d.path(), fx() + "/" + c.talker);
        // The config keeps a bare pointer, so the string has to outlive the load; it belongs to
        // the case table, which lasts for the whole test.
        if (!c.vocab.empty()) cfg.vocab_gguf = c.vocab.c_str();
        std::string log;
        TtsEngine* e = load(cfg, log);
        EXPECT_EQ(e, nullptr);
        // Normally this passes null. It also releases an engine that loaded against expectation,
        // since the check above does not stop the test.
        tts_engine_free(e);
        // Position just past the last message found. For "missing_table" the search for "fixtures
        // FAIL" starts after the "open" line, so the two in reverse order would fail.
        size_t at = 0;
        // Taken by value because the placeholder is replaced in the copy.
        for (std::string m : c.messages) {
            const size_t p = m.find('@');
            if (p != std::string::npos) m.replace(p, 1, d.path());
            const size_t found = log.find(m, at);
            EXPECT_NE(found, std::string::npos) << m << "in:\n" << log;
            // A message that is missing leaves the position where it was, so the remaining ones
            // are still looked for and reported.
            if (found != std::string::npos) at = found + m.size();
        }
        EXPECT_FALSE(contains(log, "tts_engine_load: 0.")) << "no closing line on failure";
    }
    std::string log;
    TtsEngineLoadCfg cfg = load_cfg(model_dir());
    cfg.talker_gguf = nullptr;
    EXPECT_EQ(load(cfg, log), nullptr);
    // The whole log is compared, not searched: a missing required path must be refused before
    // anything else gets logged.
    EXPECT_EQ(log, "tts_engine_load: talker_gguf et dump_dir requis\n");
    // Built afresh so that dump_dir is the only null path in the second check.
    cfg = load_cfg(model_dir());
    cfg.dump_dir = nullptr;
    EXPECT_EQ(load(cfg, log), nullptr);
    EXPECT_EQ(log, "tts_engine_load: talker_gguf et dump_dir requis\n");
    tts_engine_free(nullptr);
}

// The manifest's sizes show in the counts the table reader expects; the directory lacks the
// voice table, so every load stops after reading the tables.
TEST(TtsLoad, ManifestLines) {
    struct Case { const char* name; std::string manifest; std::vector<std::string> messages; };
    // Expected counts are products of the manifest's sizes. The fixture's text table holds 151936
    // x 32 = 4861952 floats; with "hidden_size:512" as the only line, the text width falls back to
    // 2048 and 151936 x 2048 = 311164928 are expected, while the codec table expects 3072 x 512 =
    // 1572864. In "text_hidden_only" the first projection expects 16 x 16 = 256 and the second 16
    // x 1024 = 16384. Cases with no messages end up with sizes equal to the files', so no count
    // line may appear.
    const Case cases[] = {
        {"hidden_512", "hidden_size:512\n",
         {"@/text_embed.bin: 4861952 f32, attendu 311164928\n",  // the other sizes back at their defaults
          "@/tp_fc1_w.bin: 1024 f32, attendu 4194304\n", "@/tp_fc1_b.bin: 32 f32, attendu 2048\n",
          "@/tp_fc2_w.bin: 32768 f32, attendu 1048576\n", "@/tp_fc2_b.bin: 1024 f32, attendu 512\n",
          "@/talker_tok_embd.bin: 3145728 f32, attendu 1572864\n"}},
        {"trailing_words", base_manifest() + "hidden_size: 512 and more words\n",
         {"@/tp_fc2_w.bin: 32768 f32, attendu 16384\n", "@/tp_fc2_b.bin: 1024 f32, attendu 512\n",
          "@/talker_tok_embd.bin: 3145728 f32, attendu 1572864\n"}},
        {"leading_blank_ignored", base_manifest() + " hidden_size: 512\n# hidden_size: 256\n", {}},
        {"text_hidden_only", base_manifest() + "text_hidden_size: 16\n",
         {"@/text_embed.bin: 4861952 f32, attendu 2430976\n", "@/tp_fc1_w.bin: 1024 f32, attendu 256\n",
          "@/tp_fc1_b.bin: 32 f32, attendu 16\n", "@/tp_fc2_w.bin: 32768 f32, attendu 16384\n"}},
        {"later_wins", base_manifest() + "text_hidden_size: 8\ntext_hidden_size: 32\nhidden_size: 7\nhidden_size: 1024\n",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        write_bytes(d / "manifest_text.txt", c.manifest);
        // The manifest is left out because each case wrote its own just above.
        link_model(d, {"manifest_text.txt", "norvel_xvector.bin"});
        std::string log;
        TtsEngine* e = load(load_cfg(d.path()), log);
        EXPECT_EQ(e, nullptr);
        // Counting the mismatch lines catches a table reported without being listed; the searches
        // below would only notice one that is absent.
        size_t n_count_lines = 0;
        for (size_t p = log.find(" f32, attendu "); p != std::string::npos; p = log.find(" f32, attendu ", p + 1))
            ++n_count_lines;
        EXPECT_EQ(n_count_lines, c.messages.size()) << log;
        for (std::string m : c.messages) {
            // Each message must contain an '@': without one, find returns npos and replace throws.
            // The replacement also brings the log prefix, which the table leaves out.
            m.replace(m.find('@'), 1, "tts_engine: " + d.path());
            EXPECT_TRUE(contains(log, m)) << m << "in:\n" << log;
        }
        // Expected in every case, so a wrong count in one table must not stop the reader from
        // going on to the voice table.
        EXPECT_TRUE(contains(log, "tts_engine: open " + d.path() + "/norvel_xvector.bin\n")) << log;
        EXPECT_TRUE(contains(log, "tts_engine_load: fixtures FAIL\n")) << log;
    }
}

// A trailing "/" changes nothing; tables a few bytes long keep their whole values; a missing bias
// table only drops that bias.
TEST(TtsLoad, DirectoryForms) {
    TempDir d;
    // Both bias files are left out, but only the second is written back below, so the first stays
    // missing and the load must go on without it.
    link_model(d, {"tp_fc1_b.bin", "tp_fc2_b.bin"});
    std::vector<char> b2 = read_bytes(model_dir() + "/tp_fc2_b.bin");
    // Three stray bytes make the file 4099 bytes long, that is 1024 whole floats and a remainder
    // which the reader has to drop.
    b2.push_back(1);
    b2.push_back(2);
    b2.push_back(3);
    write_bytes(d / "tp_fc2_b.bin", std::string(b2.begin(), b2.end()));
    std::string log;
    TtsEngine* e = load(load_cfg(d.path() + "/"), log);
    ASSERT_NE(e, nullptr) << log;
    EXPECT_TRUE(contains(log, "tts_engine: open " + d.path() + "/tp_fc1_b.bin\n")) << log;
    EXPECT_FALSE(contains(log, "tts_engine: open " + d.path() + "//")) << log;
    EXPECT_TRUE(e->tp_fc1_b.empty());
    // Stops the test on a wrong size, because the comparison below reads 1024 x 4 = 4096 bytes
    // from the table.
    ASSERT_EQ(e->tp_fc2_b.size(), 1024u);
    EXPECT_EQ(std::memcmp(e->tp_fc2_b.data(), b2.data(), 4096), 0);

    // the special rows are the projection without the first bias
    std::vector<float> tmp(e->text_hidden_size), want(3 * 1024);
    std::vector<float> in(3 * e->text_hidden_size);
    // The order bos, eos, pad is the row order of tts_special_proj; another order here would make
    // the final comparison fail.
    const int ids[3] = {e->tts_bos_token_id, e->tts_eos_token_id, e->tts_pad_token_id};
    // Gathers the three embedding rows into one block, as the projection takes consecutive rows.
    // The id is widened to size_t before it is multiplied by the row width.
    for (int r = 0; r < 3; ++r)
        std::memcpy(&in[r * e->text_hidden_size], &e->text_embed[(size_t)ids[r] * e->text_hidden_size],
                    4 * e->text_hidden_size);
    // Null stands for the missing first bias, while the second is passed as loaded. The result is
    // compared for exact equality, so the load must run the same arithmetic on these rows, not
    // merely come close.
    text_projection(in.data(), 3, e->tp_fc1_w.data(), nullptr, e->tp_fc2_w.data(), e->tp_fc2_b.data(), tmp.data(),
                    want.data(), e->text_hidden_size, 1024);
    EXPECT_EQ(e->tts_special_proj, want);
    tts_engine_free(e);
}

// No variable set and no Hexagon device: everything on the CPU.
TEST(TtsLoad, CpuPathsWithoutHexagon) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        bool use_htp;
        size_t cp_backends;  // 0: cp_load, no list
        bool sched_set;      // YDTTS_DECODER_SCHED set to "1" by the load
        std::vector<std::string> messages;
        std::vector<std::string> absent;
    };
    // A variable set to "0" behaves as if it were not set: "decoder_htp_0" still gets
    // YDTTS_DECODER_SCHED and "flash_attention_0" stays disabled. Asking for the decoder on HTP or
    // Vulkan leaves that variable unset even though the decoder ends up on the CPU. With
    // YDTTS_CP_HTP the code predictor gets a backend list of its own, holding one entry here.
    const Case cases[] = {
        {"defaults", {}, false, 0, true,
         {"talker: CPU\n", "llama_context: n_ctx         = 1024\n", "llama_context: n_batch       = 1024\n",
          "llama_context: flash_attn    = disabled\n"},
         {"CP: ", "decoder: "}},
        {"flash_attention", {{"YDTTS_TALKER_FA", "1"}}, false, 0, true, {"llama_context: flash_attn    = enabled\n"}, {}},
        {"flash_attention_0", {{"YDTTS_TALKER_FA", "0"}}, false, 0, true, {"llama_context: flash_attn    = disabled\n"}, {}},
        {"use_htp_without_device", {}, true, 0, true, {"talker: CPU\n"}, {"GPU offload"}},
        {"cp_htp", {{"YDTTS_CP_HTP", "1"}}, false, 1, true, {"talker: CPU\n"}, {"CP: "}},
        {"decoder_htp", {{"YDTTS_DECODER_HTP", "1"}}, false, 0, false, {}, {"decoder: ", "Devices"}},
        {"decoder_htp_0", {{"YDTTS_DECODER_HTP", "0"}}, false, 0, true, {}, {"decoder: "}},
        {"decoder_vulkan", {{"YDTTS_DECODER_VULKAN", "1"}}, false, 0, false, {"Devices enregistrés (", "  [0] CPU (type=0)\n"},
         {"decoder: Vulkan"}},
        {"talker_vulkan", {{"YDTTS_TALKER_VULKAN", "1"}}, false, 0, true, {"talker: CPU\n"}, {"GPU candidate"}},
        {"vulkan_lib", {{"YDTTS_VULKAN_LIB", "/nonexistent/libggml-vulkan.so"}}, false, 0, true,
         {"ggml_backend_load(/nonexistent/libggml-vulkan.so) FAIL\n"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The guards live until the end of the iteration, so one case's variables do not reach the
        // next. They are held by pointer so that growing the vector never moves a guard.
        std::vector<std::unique_ptr<ScopedEnv>> env;
        // Both variables start from the opposite of what the load should leave: the scheduler one
        // is absent, so a "1" afterwards comes from the load, and the HMX one is "1", so the "0"
        // checked below proves it was overwritten.
        env.emplace_back(new ScopedEnv("YDTTS_DECODER_SCHED", nullptr));
        env.emplace_back(new ScopedEnv("GGML_HEXAGON_USE_HMX", "1"));
        for (auto& kv : c.env) env.emplace_back(new ScopedEnv(kv.first, kv.second));
        TtsEngineLoadCfg cfg = load_cfg(model_dir());
        cfg.use_htp = c.use_htp;
        std::string log;
        TtsEngine* e = load(cfg, log);
        ASSERT_NE(e, nullptr) << log;
        EXPECT_STREQ(std::getenv("GGML_HEXAGON_USE_HMX"), "0");
        const char* sched = std::getenv("YDTTS_DECODER_SCHED");
        if (c.sched_set) {
            EXPECT_STREQ(sched, "1");
        } else {
            EXPECT_EQ(sched, nullptr);
        }
        EXPECT_EQ(e->cp.backends.size(), c.cp_backends);
        // The code predictor owns backends only when it was given a list; the decoder below owns
        // its single backend in every case.
        EXPECT_EQ(e->cp.owns_backends, c.cp_backends > 0);
        EXPECT_EQ(e->decoder.backends.size(), 1u);
        EXPECT_TRUE(e->decoder.owns_backends);
        EXPECT_EQ(e->npe, 1);
        for (const auto& m : c.messages) EXPECT_TRUE(contains(log, m)) << m << " in:\n" << log;
        for (const auto& m : c.absent) EXPECT_FALSE(contains(log, m)) << m << " in:\n" << log;
        tts_engine_free(e);
    }
}

// The same weights as a one-position talker and as a four-position one: fed (p, p, p, 0), the
// multi-axis rotary talker computes what the plain one computes at p, so both speak the same codes.
TEST(TtsLoad, FourPositionTalkerSpeaksLikeThePlainOne) {
    TempDir d;
    std::vector<int32_t> codes[2];
    const char* talkers[2] = {"talker_q2.gguf", "talker_q2vl.gguf"};
    for (int k = 0; k < 2; ++k) {
        TtsEngineLoadCfg cfg = load_cfg(model_dir(), fx() + "/" + talkers[k]);
        cfg.cp_cache = true;
        std::string log;
        TtsEngine* e = load(cfg, log);
        ASSERT_NE(e, nullptr) << log;
        EXPECT_EQ(e->npe, k == 0 ? 1 : 4);
        EXPECT_TRUE(contains(log, k == 0 ? "npe=1" : "npe=4")) << log;
        // Named after the talker so that the second run cannot be compared with a dump left by the
        // first.
        const std::string dump = d / (std::string(talkers[k]) + ".bin");
        ScopedEnv env("YDTTS_DUMP_CODES", dump.c_str());
        CaptureStderr();
        const TtsSynthesizeResult r = tts_engine_synthesize(e, greedy("Bonjour tout le monde.", (d / "x.wav").c_str(), 6));
        GetCapturedStderr();
        EXPECT_EQ(r.status, 0);
        const std::vector<char> b = read_bytes(dump);
        // The dump is raw 32-bit codes, 16 per frame: 6 frames give 96 codes in 384 bytes.
        codes[k].resize(b.size() / 4);
        std::memcpy(codes[k].data(), b.data(), b.size());
        tts_engine_free(e);
    }
    // Without the size check, two empty or equally shortened dumps would pass as equal.
    EXPECT_EQ(codes[0].size(), 16u * 6);
    EXPECT_EQ(codes[0], codes[1]);
}

TEST(TtsLoad, SpeakerEncoderNeedsBothPaths) {
    // The case table stores pointers into these strings, so they must stay alive and unchanged
    // through the loop.
    const std::string enc = model_dir() + "/speaker_encoder.gguf", mel = model_dir() + "/mel_basis_qwen3tts.bin";
    struct Case { const char* enc; const char* mel; int spk; };
    const Case cases[] = {{enc.c_str(), nullptr, 0}, {nullptr, mel.c_str(), 0}, {enc.c_str(), mel.c_str(), 1}};
    for (const Case& c : cases) {
        TtsEngineLoadCfg cfg = load_cfg(model_dir());
        cfg.speaker_encoder_gguf = c.enc;
        cfg.mel_basis_path = c.mel;
        std::string log;
        TtsEngine* e = load(cfg, log);
        ASSERT_NE(e, nullptr) << log;
        EXPECT_TRUE(contains(log, "spk_enc=" + std::to_string(c.spk) + ")\n")) << log;
        // One path without the other counts as no encoder requested, not as a failed load, so
        // nothing may be logged about it.
        EXPECT_FALSE(contains(log, "speaker_encoder_load FAIL")) << log;
        const float one = 0.5f;
        CaptureStderr();
        // A waveform of zero samples gives an empty result and no message, whether or not an
        // encoder is loaded. The pointer is valid, so the count alone decides.
        EXPECT_TRUE(tts_engine_encode_speaker_waveform(e, &one, 0).empty());
        EXPECT_EQ(GetCapturedStderr(), "");
        if (c.spk) {
            EXPECT_EQ(tts_engine_encode_speaker_wav(e, (fx() + "/voice_en.wav").c_str()).size(), 1024u);
        } else {
            CaptureStderr();
            EXPECT_TRUE(tts_engine_encode_speaker_wav(e, (fx() + "/voice_en.wav").c_str()).empty());
            EXPECT_EQ(GetCapturedStderr(), "tts_engine_encode_speaker_wav: speaker encoder non chargé\n");
        }
        tts_engine_free(e);
    }
    CaptureStderr();
    EXPECT_TRUE(tts_engine_encode_speaker_wav(nullptr, "x.wav").empty());
    EXPECT_EQ(GetCapturedStderr(), "tts_engine_encode_speaker_wav: speaker encoder non chargé\n");

    // an encoder that does not load leaves the engine without cloning
    TtsEngineLoadCfg cfg = load_cfg(model_dir());
    // An existing file that is not an encoder, so the failure comes from its content and not from
    // a missing path. Unlike a talker failure, it still yields an engine.
    const std::string bad = model_dir() + "/cp_heads.bin";
    cfg.speaker_encoder_gguf = bad.c_str();
    cfg.mel_basis_path = mel.c_str();
    std::string log;
    TtsEngine* e = load(cfg, log);
    ASSERT_NE(e, nullptr) << log;
    EXPECT_TRUE(contains(log, "tts_engine_load: speaker_encoder_load FAIL (continuing without cloning)\n")) << log;
    EXPECT_TRUE(contains(log, "spk_enc=0)\n")) << log;
    tts_engine_free(e);

    // the encoder loads beside the talker: a talker that fails the load waits for it and frees it
    const std::string missing = model_dir() + "/no_talker.gguf";
    TtsEngineLoadCfg broken = load_cfg(model_dir(), missing);
    broken.speaker_encoder_gguf = enc.c_str();
    broken.mel_basis_path = mel.c_str();
    EXPECT_EQ(load(broken, log), nullptr);
    EXPECT_TRUE(contains(log, "talker load FAIL " + missing + "\n")) << log;
}

}  // namespace

namespace {

// A text vocabulary table shorter than the tokenizer's ids: a prompt holding an id past its end is
// refused before any row is read.
TEST(TtsLoad, TextIdOutsideTheTable) {
    TempDir d;
    link_model(d, {"manifest_text.txt", "text_embed.bin"});
    // 151680 rows keep the built-in text id 151644 inside the table, so the load accepts the
    // manifest and the refusal can only come with the request.
    write_bytes(d / "manifest_text.txt", base_manifest() + "text_vocab_size: 151680\n");
    const std::vector<char> table = read_bytes(model_dir() + "/text_embed.bin");
    // Cut to match the manifest: 151680 rows of 32 floats of 4 bytes, or 19415040 bytes. Otherwise
    // the load would stop on the count.
    write_bytes(d / "text_embed.bin", std::string(table.begin(), table.begin() + 151680 * 32 * 4));
    std::string log;
    TtsEngineLoadCfg cfg = load_cfg(d.path());
    cfg.cp_cache = true;
    TtsEngine* e = load(cfg, log);
    ASSERT_NE(e, nullptr) << log;
    const std::vector<int32_t> ids = ydrela::tts::yd_tok_encode_tts_prompt(e->tok, "Oui [PAD151700]");
    // Checks the premise of the test: the bracketed word must become the single id 151700, which
    // lies past the last row, 151679.
    ASSERT_NE(std::find(ids.begin(), ids.end(), 151700), ids.end());
    // Row 4 of the codec prefix holds the voice. It is copied before the request, which carries a
    // valid override, to show that a refused request leaves the engine's own voice in place.
    const std::vector<float> voice_before(e->codec_prefix.begin() + 4 * 1024, e->codec_prefix.begin() + 5 * 1024);
    std::vector<float> voice(1024, 1.0f);
    const std::string out = d / "x.wav";
    TtsSynthesizeCfg c = greedy("Oui [PAD151700]", out.c_str(), 3);
    c.xvector_override = voice.data();
    c.xvector_len = 1024;
    CaptureStderr();
    TtsSynthesizeResult r = tts_engine_synthesize(e, c);
    log = GetCapturedStderr();
    EXPECT_EQ(r.status, -3);
    EXPECT_EQ(r.n_frames, 0);
    EXPECT_EQ(log, "tts_engine_synthesize: id de texte hors table (text_vocab_size=151680)\n");
    EXPECT_EQ(std::vector<float>(e->codec_prefix.begin() + 4 * 1024, e->codec_prefix.begin() + 5 * 1024), voice_before);
    // the same engine speaks texts inside its table
    CaptureStderr();
    r = tts_engine_synthesize(e, greedy("Oui", (d / "y.wav").c_str(), 2));
    GetCapturedStderr();
    EXPECT_EQ(r.status, 0);
    tts_engine_free(e);
}

// Both samplers are seeded per request; the code predictor's settings stay in the engine.
TEST(TtsLoad, SamplerSeeds) {
    std::string log;
    TtsEngineLoadCfg cfg = load_cfg(model_dir());
    cfg.cp_cache = true;
    TtsEngine* e = load(cfg, log);
    ASSERT_NE(e, nullptr) << log;
    TempDir d;
    struct Case { int32_t seed; uint32_t cp_state; };
    // The state is the seed plus one in unsigned 32-bit arithmetic, with 0 replaced by 1. Seed 41
    // gives 42, and -5 is 0xfffffffb and gives 0xfffffffc; -1 wraps round to 0 and so becomes 1,
    // the same state as seed 0.
    const Case cases[] = {{0, 1u}, {-1, 1u}, {41, 42u}, {-5, 0xfffffffcu}};
    for (const Case& c : cases) {
        const std::string out = d / "s.wav";
        // With a limit of zero frames no code is drawn, so the state read afterwards is still the
        // one set by the seeding.
        TtsSynthesizeCfg s = greedy("Oui", out.c_str(), 0);
        s.seed = c.seed;
        s.cp_temperature = 0.7f;
        s.cp_top_k = 50;
        s.cp_top_p = 0.9f;
        s.cp_repetition_penalty = 1.1f;
        // A leftover entry, as from an earlier request, which the next request has to clear;
        // otherwise its repetition penalty would depend on past speech.
        e->cp.sampler.history.push_back(5);
        CaptureStderr();
        const TtsSynthesizeResult r = tts_engine_synthesize(e, s);
        GetCapturedStderr();
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(e->cp.sampler.rng_state, c.cp_state) << c.seed;
        EXPECT_TRUE(e->cp.sampler.history.empty());
        // Exact float comparison is right here, as the values are stored and not computed. The
        // window of 16 below is not set by this request.
        EXPECT_EQ(e->cp.sampler.temperature, 0.7f);
        EXPECT_EQ(e->cp.sampler.top_k, 50);
        EXPECT_EQ(e->cp.sampler.top_p, 0.9f);
        EXPECT_EQ(e->cp.sampler.repetition_penalty, 1.1f);
        EXPECT_EQ(e->cp.sampler.history_window, 16);
    }
    tts_engine_free(e);
}

}  // namespace
