// Recognition engine end to end on the generated Whisper pair (tests/fixtures/gen_whisper.py):
// the pair's transcript follows from the prompt, positions, mask and caches the engine feeds it,
// so every expected text below is the script the generator wrote, not a recorded engine output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "stt_engine.h"
#include "yd_f32_table.h"

using ::testing::HasSubstr;

// ONNX Runtime keeps 14 bytes from the creation of any Ort::Env until exit (seen with a bare
// Env alone): not ours to free, so the leak checker of the sanitizer build skips that library.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace {

std::string models() { return STT_WHISPER_FX; }
std::string model(const char* variant) { return models() + "/" + variant; }

std::vector<int16_t> speech_pcm() {
    std::vector<float> f;
    const std::string p = std::string(STT_SPEECH_FX) + "/en_16k.f32";
    if (!yd_read_f32_all(p.c_str(), f)) std::abort();
    std::vector<int16_t> pcm(f.size());
    for (size_t i = 0; i < f.size(); ++i) pcm[i] = (int16_t)std::lrint(f[i] * 32768.0f);  // exact: f = s / 32768
    return pcm;
}

SttEngine* load(const std::string& dir, std::string* err = nullptr) {
    SttEngineLoadCfg cfg;
    cfg.model_dir = dir.c_str();
    cfg.n_threads = 1;
    ::testing::internal::CaptureStderr();
    SttEngine* e = stt_engine_load(cfg);
    const std::string out = ::testing::internal::GetCapturedStderr();
    if (err) *err = out;
    return e;
}

struct Outcome {
    SttTranscribeResult r;
    std::string err;
};

Outcome transcribe(SttEngine* e, const std::vector<int16_t>& pcm, const char* lang, bool force = false,
               int rate = 16000) {
    SttTranscribeCfg c;
    c.pcm = pcm.data();
    c.n_samples = (int32_t)pcm.size();
    c.sample_rate = rate;
    c.language = lang;
    c.force_transcribe = force;
    ::testing::internal::CaptureStderr();
    Outcome run{stt_engine_transcribe(e, c), ""};
    run.err = ::testing::internal::GetCapturedStderr();
    return run;
}

class stt_engine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        engine_ = load(model("base"));
        speech_ = new std::vector<int16_t>(speech_pcm());
    }
    static void TearDownTestSuite() {
        stt_engine_free(engine_);
        delete speech_;
    }
    static SttEngine* engine_;
    static std::vector<int16_t>* speech_;
};
SttEngine* stt_engine::engine_ = nullptr;
std::vector<int16_t>* stt_engine::speech_ = nullptr;

}  // namespace

// ---- load -----------------------------------------------------------------------------------

TEST(stt_load, ValidDirectoryReportsWhatItFound) {
    std::string err;
    SttEngine* e = load(model("base"), &err);
    ASSERT_NE(e, nullptr) << err;
    EXPECT_TRUE(e->ready);
    EXPECT_EQ(e->n_layers, 2);
    EXPECT_EQ(e->n_heads, 2);
    EXPECT_EQ(e->mel_basis.size(), 16080u);
    EXPECT_EQ(e->byte_decoder.size(), 256u);
    EXPECT_EQ(e->enc_in_ptrs.size(), e->enc_in_names.size());
    EXPECT_EQ(e->dec_out_ptrs.size(), e->dec_out_names.size());
    for (size_t i = 0; i < e->dec_in_names.size(); ++i) EXPECT_EQ(e->dec_in_ptrs[i], e->dec_in_names[i].c_str());
    EXPECT_THAT(err, HasSubstr("stt_engine_load: QNN opts: burst=1 fp16=1 arch79=1 optall=1\n"));
    EXPECT_THAT(err, HasSubstr("stt_engine_load: encoder loaded in "));
    EXPECT_THAT(err, HasSubstr("stt_engine_load: decoder loaded in "));
    // encoder: 1 input, 5 outputs (a non-cache output + 2 layers x k/v); decoder: 3 + 8 in, 1 + 4 out
    EXPECT_THAT(err, HasSubstr("stt_engine_load: 2 layers / 2 heads detected, enc I/O=1/5 dec I/O=11/5\n"));
    EXPECT_THAT(err, HasSubstr("stt_engine_load: vocab 49 tokens, BPE map 256 entries\n"));
    stt_engine_free(e);
}

TEST(stt_load, NullModelDir) {
    SttEngineLoadCfg cfg;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(stt_engine_load(cfg), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "stt_engine_load: model_dir requis\n");
    stt_engine_free(nullptr);  // allowed
}

TEST(stt_load, HeadAndLayerDetection) {
    struct Case {
        const char* variant;
        int layers, heads;
    } cases[] = {
        {"enc_no_cross", 12, 12},  // nothing detected: the defaults
        {"enc_sym_heads", 2, 6},   // a symbolic first dimension is skipped, the next cross output gives 6
    };
    for (const Case& c : cases) {
        std::string err;
        SttEngine* e = load(model(c.variant), &err);
        ASSERT_NE(e, nullptr) << c.variant << err;
        EXPECT_EQ(e->n_layers, c.layers) << c.variant;
        EXPECT_EQ(e->n_heads, c.heads) << c.variant;
        stt_engine_free(e);
    }
}

// A scratch model directory assembled from the fixture's files.
class ScratchDir {
public:
    ScratchDir() {
        char tmpl[] = "/tmp/stt_scratch_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~ScratchDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    void link(const char* name, const char* variant = "base") {
        symlink((model(variant) + "/" + name).c_str(), (path_ + "/" + name).c_str());
    }
    void write(const char* name, const std::string& content) {
        std::ofstream(path_ + "/" + name, std::ios::binary) << content;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void link_models(ScratchDir& d) {
    d.link("HfWhisperEncoder.onnx");
    d.link("HfWhisperDecoder.onnx");
}

// Mappings of the process that show `file` (a real path), from /proc/self/maps.
int mappings_of(const std::string& file) {
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.size() >= file.size() && line.compare(line.size() - file.size(), file.size(), file) == 0) ++n;
    return n;
}

std::string real_path(const std::string& p) {
    char* r = realpath(p.c_str(), nullptr);
    const std::string s = r ? r : "";
    std::free(r);
    return s;
}

// The decoder's large tables (its fixed logits, its scripts) are computed on where they lie in
// the model file, whether the folder holds the file or a link to it, and let go with the engine.
TEST(stt_load, DecoderWeightsAreUsedInPlaceFromTheModelFile) {
    const std::string file = real_path(model("base") + "/HfWhisperDecoder.onnx");
    ASSERT_FALSE(file.empty());
    ScratchDir linked;
    link_models(linked);
    linked.link("vocab.json");
    linked.link("mel_filters.bin");
    for (const std::string& dir : {model("base"), linked.path()}) {
        const int before = mappings_of(file);
        std::string err;
        SttEngine* e = load(dir, &err);
        ASSERT_NE(e, nullptr) << err;
        EXPECT_GT(mappings_of(file), before) << dir;
        EXPECT_THAT(err, ::testing::Not(HasSubstr("poids non mappés"))) << dir;
        stt_engine_free(e);
        EXPECT_EQ(mappings_of(file), before) << dir;
    }
}

TEST(stt_load, FilterbankFromJsonWhenBinMissing) {
    ScratchDir d;
    link_models(d);
    d.link("vocab.json");
    d.link("mel_filters.json");
    std::string err;
    SttEngine* e = load(d.path(), &err);
    ASSERT_NE(e, nullptr) << err;
    EXPECT_EQ(err.rfind("ydrela_mel::load_mel_basis: open " + d.path() + "/mel_filters.bin FAIL\n", 0), 0u)
        << "the .bin loader's message comes first: " << err;
    std::vector<float> bin;
    ASSERT_TRUE(yd_read_f32_all((model("base") + "/mel_filters.bin").c_str(), bin));
    EXPECT_EQ(e->mel_basis, bin) << "the JSON text holds the same float32 values";
    stt_engine_free(e);
}

// The decoder file with one more initializer of 5000 bytes and no element type, appended as a
// second graph field (protobuf merges it into the first): ONNX Runtime refuses such a model.
std::string decoder_with_untyped_table() {
    std::ifstream f(model("base") + "/HfWhisperDecoder.onnx", std::ios::binary);
    std::string m((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto varint = [](size_t v) {
        std::string s;
        for (; v >= 0x80; v >>= 7) s.push_back((char)(v | 0x80));
        s.push_back((char)v);
        return s;
    };
    const std::string tensor = "\x08" + varint(5000) + "\x42\x01t" + "\x4a" + varint(5000) + std::string(5000, 'x');
    const std::string init = "\x2a" + varint(tensor.size()) + tensor;
    return m + "\x3a" + varint(init.size()) + init;
}

TEST(stt_load, Failures) {
    std::string short_json = "[";  // 16079 numbers
    for (int i = 0; i < 16079; ++i) short_json += "0.5,";
    short_json += "]";
    struct Case {
        const char* what;
        std::vector<const char*> links;
        std::vector<std::pair<const char*, std::string>> files;
        std::string message;  // %s = directory
    } cases[] = {
        {"no filterbank", {"HfWhisperEncoder.onnx", "HfWhisperDecoder.onnx", "vocab.json"}, {},
         "stt_engine: mel basis introuvable (ni .bin ni .json valide) à %s\n"},
        {"json filterbank one number short",
         {"HfWhisperEncoder.onnx", "HfWhisperDecoder.onnx", "vocab.json"},
         {{"mel_filters.json", short_json}},
         "stt_engine: mel basis introuvable (ni .bin ni .json valide) à %s\n"},
        {"no vocab", {"HfWhisperEncoder.onnx", "HfWhisperDecoder.onnx", "mel_filters.bin"}, {},
         "stt_engine_load: vocab.json absent ou parse FAIL à %s\n"},
        {"vocab without a number", {"HfWhisperEncoder.onnx", "HfWhisperDecoder.onnx", "mel_filters.bin"},
         {{"vocab.json", "{\"a\": \"b\", \"c\": -1}"}}, "stt_engine_load: vocab.json absent ou parse FAIL à %s\n"},
        {"vocab id beyond int32", {"HfWhisperEncoder.onnx", "HfWhisperDecoder.onnx", "mel_filters.bin"},
         {{"vocab.json", "{\"a\": 1, \"b\": 2147483648}"}}, "stt_engine_load: vocab.json absent ou parse FAIL à %s\n"},
        {"no encoder", {"HfWhisperDecoder.onnx", "mel_filters.bin", "vocab.json"}, {},
         "stt_engine_load: ORT session FAIL: "},
        // refused whether its tables are used in place or not: the message names the file
        {"decoder with a table of no type", {"HfWhisperEncoder.onnx", "mel_filters.bin", "vocab.json"},
         {{"HfWhisperDecoder.onnx", decoder_with_untyped_table()}},
         "stt_engine_load: ORT session FAIL: Load model from %s/HfWhisperDecoder.onnx failed"},
    };
    for (const Case& c : cases) {
        ScratchDir d;
        for (const char* l : c.links) d.link(l);
        for (const auto& f : c.files) d.write(f.first, f.second);
        std::string err;
        SttEngine* e = load(d.path(), &err);
        EXPECT_EQ(e, nullptr) << c.what;
        std::string msg = c.message;
        const size_t at = msg.find("%s");
        if (at != std::string::npos) msg.replace(at, 2, d.path());
        EXPECT_THAT(err, HasSubstr(msg)) << c.what;
        EXPECT_THAT(err, ::testing::Not(HasSubstr("poids non mappés"))) << c.what;
        if (std::string(c.what).find("filterbank") != std::string::npos) {
            EXPECT_THAT(err, ::testing::Not(HasSubstr("QNN opts"))) << "fails before any ONNX Runtime object";
        }
    }
}

TEST(stt_load, QnnRequestedOnThisMachineFails) {
    SttEngineLoadCfg cfg;
    const std::string dir = model("base");
    cfg.model_dir = dir.c_str();
    cfg.use_htp = true;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(stt_engine_load(cfg), nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("stt_engine_load: ORT session FAIL: "));
    EXPECT_THAT(err, HasSubstr("QNN execution provider is not supported in this build"));
}

TEST(stt_load, QnnSwitchesAreReadAtEveryLoad) {
    struct Case {
        const char* var;
        const char* value;  // nullptr: unset
        const char* line;
    } cases[] = {
        {"YDSTT_QNN_ARCH", "0", "burst=1 fp16=1 arch79=0 optall=1"},
        {"YDSTT_QNN_BURST", "", "burst=0 fp16=1 arch79=1 optall=1"},  // set but empty is off
        {"YDSTT_QNN_FP16", "abc", "burst=1 fp16=0 arch79=1 optall=1"},
        {"YDSTT_QNN_OPTALL", "2", "burst=1 fp16=1 arch79=1 optall=1"},
        {"YDSTT_QNN_OPTALL", "0", "burst=1 fp16=1 arch79=1 optall=0"},
    };
    for (const Case& c : cases) {
        setenv(c.var, c.value, 1);
        std::string err;
        SttEngine* e = load(model("base"), &err);
        unsetenv(c.var);
        ASSERT_NE(e, nullptr) << err;
        EXPECT_THAT(err, HasSubstr(std::string("stt_engine_load: QNN opts: ") + c.line + "\n")) << c.var;
        stt_engine_free(e);
    }
}

// ---- transcription ------------------------------------------------------------------------

TEST_F(stt_engine, LanguageTable) {
    struct Case {
        const char* lang;
        std::string text;
        int n_tokens;
    } cases[] = {
        {"en", "Hello world", 4},  // a special-form text and an id missing from vocab.json add nothing
        {"fr", "Bonjour \xc3\xa0 tous", 4},  // tie between "jour" and "nuit": the lower id wins
        {"de", "Guten Tag", 2},
        {"zh", "[zh]", 1}, {"ja", "[ja]", 1},
        {"ru", std::string("[ru]\0!", 6), 2},  // byte 0 decodes like any other
        {"ko", "[ko]", 1},  // a special token in the middle is fed back, not kept
        {"pt", "[pt] ol\xc3\xa1\xf0\x9f\x98\x80", 3},
        {"nl", "[nl]\xc3", 2},  // a token that ends inside a character: bytes pass unchanged
        {"ar", "[ar]ab", 2},    // a token text cut inside a character: the cut sequence is dropped
        {"it", "[it]\"q\\", 2},
        // unlisted, capitals, longer names, empty: French
        {"FR", "Bonjour \xc3\xa0 tous", 4}, {"french", "Bonjour \xc3\xa0 tous", 4},
        {"", "Bonjour \xc3\xa0 tous", 4}, {"xx", "Bonjour \xc3\xa0 tous", 4},
        {"EN", "Bonjour \xc3\xa0 tous", 4},
    };
    for (const Case& c : cases) {
        Outcome run = transcribe(engine_, *speech_, c.lang);
        EXPECT_EQ(run.r.code, 0) << c.lang << run.err;
        EXPECT_EQ(run.r.text, c.text) << c.lang;
        EXPECT_EQ(run.r.n_tokens, c.n_tokens) << c.lang;
        EXPECT_EQ(run.r.language, c.lang);
        EXPECT_TRUE(run.r.entries.empty());
    }
}

TEST_F(stt_engine, NullLanguageIsFrench) {
    Outcome run = transcribe(engine_, *speech_, nullptr);
    EXPECT_EQ(run.r.code, 0);
    EXPECT_EQ(run.r.text, "Bonjour \xc3\xa0 tous");
    EXPECT_EQ(run.r.language, "fr");
}

TEST_F(stt_engine, AutoAndForceTranscribe) {
    // "auto": only the start token is forced; the model hears German, then predicts translate.
    Outcome translated = transcribe(engine_, *speech_, "auto", false);
    EXPECT_EQ(translated.r.code, 0);
    EXPECT_EQ(translated.r.text, "Good day");
    EXPECT_EQ(translated.r.n_tokens, 2);
    EXPECT_EQ(translated.r.language, "auto");
    Outcome forced = transcribe(engine_, *speech_, "auto", true);
    EXPECT_EQ(forced.r.code, 0);
    EXPECT_EQ(forced.r.text, "Guten Tag");
    // With the German prompt forced, the translate prediction of step 1 is overridden anyway.
    EXPECT_EQ(transcribe(engine_, *speech_, "de", false).r.text, "Guten Tag");
}

TEST_F(stt_engine, EndOfTextRightAfterThePrompt) {
    const std::vector<int16_t> silence(16000, 0);
    Outcome run = transcribe(engine_, silence, "en");
    EXPECT_EQ(run.r.code, 0);
    EXPECT_EQ(run.r.text, "");
    EXPECT_EQ(run.r.n_tokens, 0);
    EXPECT_EQ(run.r.language, "en");
}

TEST_F(stt_engine, StopsAfter199Steps) {
    // The Spanish script never ends: steps 2..198 each keep one "a".
    Outcome run = transcribe(engine_, *speech_, "es");
    EXPECT_EQ(run.r.code, 0);
    EXPECT_EQ(run.r.n_tokens, 197);
    EXPECT_EQ(run.r.text, std::string(197, 'a'));
}

TEST_F(stt_engine, TimesAndRealTimeFactor) {
    Outcome run = transcribe(engine_, *speech_, "en");
    ASSERT_EQ(run.r.code, 0);
    EXPECT_GE(run.r.mel_ms, 0);
    EXPECT_GE(run.r.total_ms, run.r.mel_ms + run.r.enc_ms + run.r.dec_ms - 3);  // each truncated apart
    const double dur_ms = speech_->size() / 16.0;
    EXPECT_FLOAT_EQ(run.r.rtf, (float)(run.r.total_ms / dur_ms));
    // One sample is accepted; the duration is then 0.0625 ms.
    const std::vector<int16_t> one(1, 0);
    Outcome tiny = transcribe(engine_, one, "en");
    EXPECT_EQ(tiny.r.code, 0);
    EXPECT_FLOAT_EQ(tiny.r.rtf, (float)(tiny.r.total_ms / 0.0625));
}

TEST_F(stt_engine, DebugSteps) {
    setenv("YDSTT_DEBUG_STEPS", "", 1);  // any value, even empty
    Outcome run = transcribe(engine_, *speech_, "en");
    unsetenv("YDSTT_DEBUG_STEPS");
    ASSERT_EQ(run.r.code, 0);
    // Step 0: the model says German (50261) but the prompt forces English; NaN logits never rank.
    EXPECT_THAT(run.err, HasSubstr("  step=0 current_token=50258 pos=0 top5: [50261:+2.000] ["));
    EXPECT_THAT(run.err, HasSubstr("  -> picked=50259\n"));
    EXPECT_THAT(run.err, HasSubstr("  step=1 current_token=50259 pos=1 top5: [50359:+2.000] ["));
    EXPECT_THAT(run.err, HasSubstr("  step=2 current_token=50359 pos=2 top5: [200:+2.000] ["));
    EXPECT_THAT(run.err, HasSubstr("  step=5 current_token=202 pos=5 top5: [203:+2.000] ["));
    EXPECT_THAT(run.err, HasSubstr("  step=6 current_token=203 pos=6 top5: [50257:+2.000] ["));
    EXPECT_THAT(run.err, ::testing::Not(HasSubstr("nan")));
    EXPECT_THAT(run.err, ::testing::Not(HasSubstr("step=7")));
    // Up to step 7 only.
    Outcome longrun;
    setenv("YDSTT_DEBUG_STEPS", "1", 1);
    longrun = transcribe(engine_, *speech_, "es");
    unsetenv("YDSTT_DEBUG_STEPS");
    EXPECT_THAT(longrun.err, HasSubstr("  step=7 current_token=400 pos=7 top5: [400:+2.000]"));
    EXPECT_THAT(longrun.err, ::testing::Not(HasSubstr("step=8")));
    // Off when unset.
    EXPECT_EQ(transcribe(engine_, *speech_, "en").err.find("top5"), std::string::npos);
}

TEST_F(stt_engine, RequestErrors) {
    Outcome bad_rate = transcribe(engine_, *speech_, "en", false, 8000);
    EXPECT_EQ(bad_rate.r.code, -10);
    EXPECT_EQ(bad_rate.err, "stt_engine_transcribe: sample_rate=8000 ; 16000 attendu\n");
    EXPECT_EQ(bad_rate.r.total_ms, 0);
    EXPECT_EQ(bad_rate.r.language, "");

    SttTranscribeCfg c;
    c.pcm = speech_->data();
    c.n_samples = 0;
    EXPECT_EQ(stt_engine_transcribe(engine_, c).code, -1);
    c.n_samples = -3;
    EXPECT_EQ(stt_engine_transcribe(engine_, c).code, -1);
    c.n_samples = 10;
    c.pcm = nullptr;
    EXPECT_EQ(stt_engine_transcribe(engine_, c).code, -1);
    c.pcm = speech_->data();
    EXPECT_EQ(stt_engine_transcribe(nullptr, c).code, -1);
    SttEngine not_ready;
    EXPECT_EQ(stt_engine_transcribe(&not_ready, c).code, -1);
}

// Every failure of a broken model gives its code, its message and the times measured so far.
TEST(stt_failures, BrokenModels) {
    struct Case {
        const char* variant;
        int code;
        const char* message;
        bool has_enc_ms;
    } cases[] = {
        {"enc_bad_shape", -4, "stt_engine_transcribe: encoder Run FAIL: ", false},
        {"enc_no_input", -4, "stt_engine_transcribe: encoder Run FAIL: encoder sans entrée\n", false},
        {"dec_unknown_input", -5, "stt_engine_transcribe: input decoder inconnu : encoder_hidden_states\n", true},
        {"dec_run_fail", -6, "stt_engine_transcribe: decoder Run step=3 FAIL: ", true},
        {"dec_no_logits", -7, "stt_engine_transcribe: pas de sortie 'logits' au decoder\n", true},
        {"dec_logits_seq", -8, "stt_engine_transcribe: ORT FAIL: ", true},
        {"dec_logits_f32", -9, "stt_engine_transcribe: logits n'est pas en float16\n", true},
        {"dec_layer_oob", -9, "stt_engine_transcribe: couche invalide dans k_cache_self_5_in\n", true},
        {"dec_layer_unreadable", -9, "stt_engine_transcribe: couche invalide dans k_cache_self_x_in\n", true},
        {"dec_cross_missing", -9, "stt_engine_transcribe: cache cross absent de l'encoder : v_cache_cross_1\n", true},
        {"dec_present_small", -9, "stt_engine_transcribe: sortie k_cache_self_0_out plus petite que son cache\n",
         true},
        {"enc_no_cross", -9, "stt_engine_transcribe: cache cross absent de l'encoder : k_cache_cross_0\n", true},
    };
    const std::vector<int16_t> pcm(16000, 100);
    for (const Case& c : cases) {
        std::string lerr;
        SttEngine* e = load(model(c.variant), &lerr);
        ASSERT_NE(e, nullptr) << c.variant << lerr;
        Outcome run = transcribe(e, pcm, "en");
        EXPECT_EQ(run.r.code, c.code) << c.variant << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.message)) << c.variant;
        EXPECT_EQ(run.r.text, "") << c.variant;
        EXPECT_EQ(run.r.language, "") << c.variant;
        EXPECT_EQ(run.r.n_tokens, 0) << c.variant;
        EXPECT_EQ(run.r.dec_ms, 0) << c.variant;
        EXPECT_EQ(run.r.total_ms, 0) << c.variant;
        EXPECT_EQ(run.r.rtf, 0.0f) << c.variant;
        if (!c.has_enc_ms) {
            EXPECT_EQ(run.r.enc_ms, 0) << c.variant;
        }
        stt_engine_free(e);
    }
}

// -3: the log-mel gives nothing (here a filterbank cut short behind the engine's back).
TEST(stt_failures, MelFailure) {
    SttEngine* e = load(model("base"));
    ASSERT_NE(e, nullptr);
    e->mel_basis.resize(100);
    const std::vector<int16_t> pcm(16000, 100);
    Outcome run = transcribe(e, pcm, "en");
    EXPECT_EQ(run.r.code, -3);
    EXPECT_EQ(run.err.find("stt_engine_transcribe"), std::string::npos) << "no message of its own: " << run.err;
    EXPECT_EQ(run.r.mel_ms, 0);
    EXPECT_EQ(run.r.total_ms, 0);
    stt_engine_free(e);
}
