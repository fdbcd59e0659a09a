// Shared helpers of the synthesis-engine tests: fixture paths, scoped environment, model
// directories with one file changed, WAV bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "tts_engine.h"
#include "scoped_env.h"

namespace tts_test {

inline std::string fx() { return TTS_MODEL_FX; }
inline std::string model_dir() { return fx() + "/model"; }
inline std::string talker(const char* name = "talker.gguf") { return fx() + "/" + name; }
inline std::string vocab() { return fx() + "/vocab.gguf"; }
inline std::string bin() { return std::getenv("YDRELA_BIN") ? std::getenv("YDRELA_BIN") : "."; }


inline std::vector<char> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), (std::streamsize)data.size());
}

// PCM16 samples of a 44-byte-header WAV.
inline std::vector<int16_t> wav_samples(const std::string& path) {
    const std::vector<char> b = read_bytes(path);
    std::vector<int16_t> s;
    if (b.size() < 44) return s;
    s.resize((b.size() - 44) / 2);
    std::memcpy(s.data(), b.data() + 44, s.size() * 2);
    return s;
}

// A fresh temporary directory, removed with its files at scope end.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/tts_engine_test_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
private:
    std::string path_;
};

// A copy of the model directory made of links, except for the files the test replaces or drops.
inline void link_model(const TempDir& d, const std::vector<std::string>& except = {}) {
    const char* files[] = {"manifest_text.txt", "text_embed.bin", "tp_fc1_w.bin", "tp_fc1_b.bin", "tp_fc2_w.bin",
                           "tp_fc2_b.bin", "talker_tok_embd.bin", "norvel_xvector.bin", "cp_f16.gguf",
                           "cp_heads.bin", "cp_codec_embs.bin", "qwen3tts_decoder.gguf", "speaker_encoder.gguf",
                           "mel_basis_qwen3tts.bin"};
    for (const char* f : files) {
        bool skip = false;
        for (const auto& e : except) skip = skip || e == f;
        if (!skip) {
            EXPECT_EQ(symlink((model_dir() + "/" + f).c_str(), (d / f).c_str()), 0) << f;
        }
    }
}

inline TtsEngineLoadCfg load_cfg(const std::string& dir, const std::string& talker_path = talker()) {
    static std::string t, v, m;  // the record borrows its strings
    t = talker_path;
    v = vocab();
    m = dir;
    TtsEngineLoadCfg c;
    c.talker_gguf = t.c_str();
    c.vocab_gguf = v.c_str();
    c.dump_dir = m.c_str();
    c.n_threads = 2;
    return c;
}

// Greedy talker and code predictor: the codes follow from the weights alone.
inline TtsSynthesizeCfg greedy(const char* text, const char* out, int max_frames) {
    TtsSynthesizeCfg c;
    c.text = text;
    c.out_wav = out;
    c.max_frames = max_frames;
    c.seed = 7;
    c.cp_temperature = 0.0f;
    c.cp_top_k = 1;
    c.talker_temperature = 0.0f;
    c.talker_top_k = 1;
    return c;
}

inline bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace tts_test
