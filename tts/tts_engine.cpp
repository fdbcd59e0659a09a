// Synthesis engine: load, release, and one request from text to WAV.
#include "tts_engine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "decode_worker.h"
#include "decoder_stream.h"
#include "ggml-backend.h"
#include "llama.h"
#include "speaker_encoder.h"
#include "yd_batch_fits.h"
#include "yd_clock.h"
#include "yd_cpu.h"
#include "yd_env.h"
#include "yd_file.h"
#include "yd_f32_table.h"
#include "yd_wav.h"

using ydrela::tts::Sampler;

namespace {

constexpr int kTalkerVocab = 3072;
constexpr int kCpWidth = 1024;      // the code predictor's input width and code-embedding stride
constexpr int kCodebooks = 16;
constexpr int kCodeRows = 2048;     // codes per codebook; talker ids from here up are special
constexpr int kSamplesPerFrame = 1920;
constexpr int kSampleRate = 24000;
// "<|im_start|>assistant\n" in the text vocabulary: every prompt opens with them.
constexpr int32_t kRoleIds[3] = {151644, 77091, 198};

// A table of exactly `expected` floats, mapped; empty after a message when the file is absent or
// of another size. Tables every request reads whole have their pages entered now.
YdF32Table read_f32(const std::string& path, size_t expected, bool populate = false) {
    YdF32Table t;
    const long long size = yd_file_size(path.c_str());
    if (size < 0) {
        std::fprintf(stderr, "tts_engine: open %s\n", path.c_str());
        return t;
    }
    const size_t count = (size_t)size / 4;
    if (expected != 0 && count != expected) {
        std::fprintf(stderr, "tts_engine: %s: %zu f32, attendu %zu\n", path.c_str(), count, expected);
        return t;
    }
    if (count == 0) return t;
    if (yd_f32_table_load(path.c_str(), count, populate, &t) != YdMapStatus::ok) {
        std::fprintf(stderr, "tts_engine: open %s\n", path.c_str());
        yd_f32_table_release(&t);
    }
    return t;
}

bool starts_with(const std::string& line, const char* key) {
    return line.compare(0, std::strlen(key), key) == 0;
}

bool read_manifest(TtsEngine& e, const std::string& path) {
    std::ifstream f(path);
    if (!f) return false;
    struct Key { const char* key; int32_t* field; };
    const Key keys[] = {
        {"text_vocab_size:", &e.text_vocab_size}, {"text_hidden_size:", &e.text_hidden_size},
        {"hidden_size:", &e.hidden_size}, {"tts_bos_token_id:", &e.tts_bos_token_id},
        {"tts_eos_token_id:", &e.tts_eos_token_id}, {"tts_pad_token_id:", &e.tts_pad_token_id},
        {"codec_bos_id:", &e.codec_bos_id}, {"codec_eos_id:", &e.codec_eos_id},
        {"codec_pad_id:", &e.codec_pad_id}, {"codec_think_id:", &e.codec_think_id},
        {"codec_think_bos_id:", &e.codec_think_bos_id}, {"codec_think_eos_id:", &e.codec_think_eos_id},
        {"codec_language_french:", &e.codec_language_french},
    };
    std::string line;
    while (std::getline(f, line)) {
        for (const Key& k : keys) {
            if (starts_with(line, k.key)) {
                *k.field = std::atoi(line.c_str() + std::strlen(k.key));
                break;
            }
        }
    }
    return true;
}

// Every size positive and every id inside its table, so that no row lookup can leave a table.
bool manifest_in_bounds(const TtsEngine& e) {
    struct Check { const char* name; int32_t value; int32_t limit; };
    const Check checks[] = {
        {"text_vocab_size", e.text_vocab_size, 0}, {"text_hidden_size", e.text_hidden_size, 0},
        {"hidden_size", e.hidden_size, 0},
        {"tts_bos_token_id", e.tts_bos_token_id, e.text_vocab_size},
        {"tts_eos_token_id", e.tts_eos_token_id, e.text_vocab_size},
        {"tts_pad_token_id", e.tts_pad_token_id, e.text_vocab_size},
        {"text id 151644", kRoleIds[0], e.text_vocab_size}, {"text id 77091", kRoleIds[1], e.text_vocab_size},
        {"text id 198", kRoleIds[2], e.text_vocab_size},
        {"codec_bos_id", e.codec_bos_id, kTalkerVocab}, {"codec_eos_id", e.codec_eos_id, kTalkerVocab},
        {"codec_pad_id", e.codec_pad_id, kTalkerVocab}, {"codec_think_id", e.codec_think_id, kTalkerVocab},
        {"codec_think_bos_id", e.codec_think_bos_id, kTalkerVocab},
        {"codec_think_eos_id", e.codec_think_eos_id, kTalkerVocab},
        {"codec_language_french", e.codec_language_french, kTalkerVocab},
    };
    for (const Check& c : checks) {
        const bool ok = c.limit == 0 ? c.value >= 1 : (c.value >= 0 && c.value < c.limit);
        if (!ok) {
            std::fprintf(stderr, "tts_engine_load: manifest hors bornes (%s=%d)\n", c.name, c.value);
            return false;
        }
    }
    return true;
}

ggml_backend_dev_t find_htp() {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t d = ggml_backend_dev_get(i);
        if (std::strcmp(ggml_backend_dev_name(d), "HTP0") == 0) return d;
    }
    return nullptr;
}

bool is_gpu_candidate(ggml_backend_dev_t d) {
    const auto t = ggml_backend_dev_type(d);
    if (t != GGML_BACKEND_DEVICE_TYPE_GPU && t != GGML_BACKEND_DEVICE_TYPE_IGPU) return false;
    const char* name = ggml_backend_dev_name(d);
    return !std::strstr(name, "HTP") && !std::strstr(name, "Hexagon");
}

ggml_backend_dev_t first_gpu_candidate() {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t d = ggml_backend_dev_get(i);
        if (is_gpu_candidate(d)) return d;
    }
    return nullptr;
}

void free_backends(std::vector<ggml_backend_t>& list) {
    for (ggml_backend_t b : list) ggml_backend_free(b);
    list.clear();
}

// Code-predictor back-ends (load step 12).
bool load_code_predictor(TtsEngine& e, const std::string& dir) {
    const std::string gguf = dir + "cp_f16.gguf", heads = dir + "cp_heads.bin", embs = dir + "cp_codec_embs.bin";
    if (!yd_env_on("YDTTS_CP_HTP")) {
        if (!cp_load(e.cp, gguf.c_str(), heads.c_str(), embs.c_str())) {
            std::fprintf(stderr, "CP load FAIL\n");
            return false;
        }
        return true;
    }
    std::vector<ggml_backend_t> list;
    if (ggml_backend_dev_t htp = find_htp()) {
        if (ggml_backend_t b = ggml_backend_dev_init(htp, nullptr)) {
            list.push_back(b);
            std::fprintf(stderr, "CP: HTP backend initialisé\n");
        } else {
            std::fprintf(stderr, "CP: HTP init FAIL, fallback CPU only\n");
        }
    }
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (!cpu) {
        std::fprintf(stderr, "CP: CPU backend init FAIL\n");
        free_backends(list);
        return false;
    }
    list.push_back(cpu);
    // From here the code predictor owns the list, whatever the outcome.
    if (!cp_load_with_backends(e.cp, gguf.c_str(), heads.c_str(), embs.c_str(), list, true)) {
        std::fprintf(stderr, "CP load FAIL\n");
        return false;
    }
    return true;
}

// Decoder back-ends (load step 13): Vulkan, HTP0, CPU, each only when asked for and initialised.
bool load_decoder(TtsEngine& e, const std::string& dir) {
    const bool htp = yd_env_on("YDTTS_DECODER_HTP");
    const bool vk = yd_env_on("YDTTS_DECODER_VULKAN");
    std::vector<ggml_backend_t> list;
    if (vk) {
        const size_t n = ggml_backend_dev_count();
        std::fprintf(stderr, "Devices enregistrés (%zu):\n", n);
        for (size_t i = 0; i < n; ++i) {
            ggml_backend_dev_t d = ggml_backend_dev_get(i);
            std::fprintf(stderr, "  [%zu] %s (type=%d)\n", i, ggml_backend_dev_name(d), (int)ggml_backend_dev_type(d));
        }
        if (ggml_backend_dev_t gpu = first_gpu_candidate()) {
            if (ggml_backend_t b = ggml_backend_dev_init(gpu, nullptr)) {
                list.push_back(b);
                std::fprintf(stderr, "decoder: Vulkan backend initialisé (%s)\n", ggml_backend_dev_name(gpu));
            }
        }
    }
    if (htp) {
        if (ggml_backend_dev_t d = find_htp()) {
            if (ggml_backend_t b = ggml_backend_dev_init(d, nullptr)) {
                list.push_back(b);
                std::fprintf(stderr, "decoder: HTP backend initialisé\n");
            } else {
                std::fprintf(stderr, "decoder: ggml_backend_dev_init(HTP0) FAIL, fallback CPU\n");
            }
        }
    }
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (!cpu) {
        std::fprintf(stderr, "decoder: CPU backend init FAIL\n");
        free_backends(list);
        return false;
    }
    list.push_back(cpu);
    if (!htp && !vk) setenv("YDTTS_DECODER_SCHED", "1", 1);
    // The decoder takes the list first thing, so unload frees it even after a failed load.
    e.decoder.owns_backends = true;
    if (!e.decoder.load_with_backends(dir + "qwen3tts_decoder.gguf", list)) {
        if (e.decoder.backends.empty()) free_backends(list);
        std::fprintf(stderr, "decoder load FAIL\n");
        return false;
    }
    return true;
}

// ggml's registry adds a library's devices again at every load of it, and never drops them: one
// load per path and process, whatever the number of engines loaded.
ggml_backend_reg_t load_backend_library(const char* path) {
    static std::mutex mu;
    static std::map<std::string, ggml_backend_reg_t> loaded;
    std::lock_guard<std::mutex> lock(mu);
    const auto it = loaded.find(path);
    if (it != loaded.end()) return it->second;
    ggml_backend_reg_t reg = ggml_backend_load(path);
    if (reg) loaded.emplace(path, reg);
    return reg;
}

// One llama_batch of embedding rows on sequence 0, logits for the last row only.
struct EmbdBatch {
    std::vector<llama_pos> pos;
    std::vector<int32_t> n_seq;
    std::vector<llama_seq_id> seq0;
    std::vector<llama_seq_id*> seq;
    std::vector<int8_t> logits;
    llama_batch batch{};

    EmbdBatch(float* embd, int n, int first_pos, int npe) {
        pos.assign((size_t)n * npe, 0);
        const int planes = npe == 4 ? 3 : npe;  // plane 3 of multi-axis positions stays 0
        for (int p = 0; p < planes; ++p)
            for (int i = 0; i < n; ++i) pos[(size_t)p * n + i] = first_pos + i;
        n_seq.assign(n, 1);
        seq0.assign(n, 0);
        seq.resize(n);
        for (int i = 0; i < n; ++i) seq[i] = &seq0[i];
        logits.assign(n, 0);
        logits[n - 1] = 1;
        batch.n_tokens = n;
        batch.token = nullptr;
        batch.embd = embd;
        batch.pos = pos.data();
        batch.n_seq_id = n_seq.data();
        batch.seq_id = seq.data();
        batch.logits = logits.data();
    }
};

// First-call costs paid by the load instead of the first request: the talker's first batched and
// single-row decodes (buffers sized and touched, workers started), the code predictor's cache and
// step graphs built, the decoder's stages and scheduler run once. Nothing of it reaches a request:
// the talker's memory is cleared here and again at the start of every request, the code predictor
// draws no code, and the decoder keeps no state between calls. The mapped weights and tables a
// frame reads whole are touched once.
void warm_up(TtsEngine& e) {
    const size_t h = (size_t)e.hidden_size;
    // a prompt's worth of rows, so that a prefill finds its pages as well as a frame's step
    constexpr int kRows = 16;
    std::vector<float> rows((size_t)kRows * h, 0.0f);
    for (int n : {kRows, 1}) {
        EmbdBatch b(rows.data(), n, 0, e.npe);
        if (llama_decode(e.talker_ctx, b.batch) == 0) llama_synchronize(e.talker_ctx);
        llama_memory_clear(llama_get_memory(e.talker_ctx), true);
    }
    if (e.cp_cache) ydrela::tts::cp_prepare_cached(e.cp);
    // The code predictor reads its weights and logit rows whole at every frame; the decoder's
    // weights are touched by its call below.
    const unsigned char* m = e.cp.weights_map.addr;
    for (const auto& kv : e.cp.tensors) {
        const unsigned char* d = (const unsigned char*)kv.second->data;
        if (m && d >= m && d < m + e.cp.weights_map.size) yd_map_touch(d, ggml_nbytes(kv.second), e.n_threads);
    }
    yd_map_touch(e.cp.heads.data(), e.cp.heads.size() * sizeof(float), e.n_threads);
    const std::vector<int> codes(kCodebooks, 0);
    e.decoder.forward(codes, 1);
}

// Rows ids[0..n-1] of the text table, projected to hidden_size.
void project_text_rows(const TtsEngine& e, const int32_t* ids, int n, float* out) {
    ::project_text_rows(e.text_embed.data(), ids, n, e.tp_fc1_w.data(),
                        e.tp_fc1_b.empty() ? nullptr : e.tp_fc1_b.data(), e.tp_fc2_w.data(),
                        e.tp_fc2_b.empty() ? nullptr : e.tp_fc2_b.data(), e.text_hidden_size, e.hidden_size,
                        e.n_threads, out);
}

}  // namespace

TtsEngine* tts_engine_load(const TtsEngineLoadCfg& cfg) {
    if (!cfg.talker_gguf || !cfg.dump_dir) {
        std::fprintf(stderr, "tts_engine_load: talker_gguf et dump_dir requis\n");
        return nullptr;
    }
    TtsEngine* e = new TtsEngine();
    e->n_threads = yd_cap_threads(cfg.n_threads);  // the application's count, bounded before any library sees it
    e->cp_cache = cfg.cp_cache;
    std::string dir = cfg.dump_dir;
    if (dir.empty() || dir.back() != '/') dir += '/';
    // The tokenizer's vocabulary (llama.cpp builds its maps of some 150,000 tokens and merges on one
    // core, about half a second) loads on a thread of its own beside the talker; its answer is taken
    // before the talker can fail the load, so that the failures keep their order.
    const bool want_tok = cfg.vocab_gguf && cfg.vocab_gguf[0];
    std::thread tok_thread;
    bool tok_ok = true;
    auto tok_join = [&]() {
        if (tok_thread.joinable()) tok_thread.join();
        if (want_tok && tok_ok && e->tok.model) e->tok_loaded = true;
    };
    // The speaker encoder is a model of its own, its weights widened to F32 on one core (about a
    // quarter of a second): it loads on a thread beside the talker too, joined before the decoder's
    // load sets the environment the thread may be reading.
    const bool want_spk = cfg.speaker_encoder_gguf && cfg.mel_basis_path;
    std::thread spk_thread;
    auto spk_join = [&]() {
        if (spk_thread.joinable()) spk_thread.join();
    };
    auto fail = [&]() -> TtsEngine* {
        tok_join();
        spk_join();
        tts_engine_free(e);
        return nullptr;
    };
    // False, after its message, when the vocabulary did not load.
    auto tok_done = [&]() -> bool {
        tok_join();
        if (want_tok && !tok_ok) {
            std::fprintf(stderr, "tts_engine_load: vocab load FAIL %s\n", cfg.vocab_gguf);
            return false;
        }
        return true;
    };

    if (!read_manifest(*e, dir + "manifest_text.txt")) {
        std::fprintf(stderr, "tts_engine_load: no manifest_text\n");
        return fail();
    }
    if (!manifest_in_bounds(*e)) return fail();
    const double t0 = yd_now_s();

    const size_t tv = (size_t)e->text_vocab_size, th = (size_t)e->text_hidden_size, h = (size_t)e->hidden_size;
    e->text_embed = read_f32(dir + "text_embed.bin", tv * th);
    e->tp_fc1_w = read_f32(dir + "tp_fc1_w.bin", th * th, true);
    e->tp_fc1_b = read_f32(dir + "tp_fc1_b.bin", th, true);
    e->tp_fc2_w = read_f32(dir + "tp_fc2_w.bin", h * th, true);
    e->tp_fc2_b = read_f32(dir + "tp_fc2_b.bin", h, true);
    e->talker_tok_embd = read_f32(dir + "talker_tok_embd.bin", (size_t)kTalkerVocab * h);
    e->default_xvector = read_f32(dir + "norvel_xvector.bin", h);
    if (e->text_embed.empty() || e->tp_fc1_w.empty() || e->tp_fc2_w.empty() || e->talker_tok_embd.empty() ||
        e->default_xvector.empty()) {
        std::fprintf(stderr, "tts_engine_load: fixtures FAIL\n");
        return fail();
    }

    // Inference libraries.
    setenv("GGML_HEXAGON_USE_HMX", "0", 1);
    llama_backend_init();
    if (const char* lib = yd_env_str("YDTTS_VULKAN_LIB")) {
        if (load_backend_library(lib))
            std::fprintf(stderr, "Vulkan backend chargé : %s\n", lib);
        else
            std::fprintf(stderr, "ggml_backend_load(%s) FAIL\n", lib);
    }

    if (want_tok) {
        const char* vocab = cfg.vocab_gguf;
        try {
            tok_thread = std::thread([e, vocab, &tok_ok] { tok_ok = ydrela::tts::yd_tok_load(e->tok, vocab); });
        } catch (...) {
            tok_ok = ydrela::tts::yd_tok_load(e->tok, vocab);  // no thread to be had: here, then
        }
    }
    if (want_spk) {
        const char* spk_gguf = cfg.speaker_encoder_gguf;
        const char* mel = cfg.mel_basis_path;
        try {
            spk_thread = std::thread([e, spk_gguf, mel] { e->spk_enc = speaker_encoder_load(spk_gguf, mel); });
        } catch (...) {
            e->spk_enc = speaker_encoder_load(spk_gguf, mel);
        }
    }

    // Talker model and its device.
    llama_model_params mp = llama_model_default_params();
    ggml_backend_dev_t dev = nullptr;
    if (yd_env_on("YDTTS_TALKER_VULKAN")) {
        dev = first_gpu_candidate();
        if (dev)
            std::fprintf(stderr, "talker: GPU candidate found : %s (type=%d)\n", ggml_backend_dev_name(dev),
                         (int)ggml_backend_dev_type(dev));
    }
    if (!dev && cfg.use_htp) dev = find_htp();
    ggml_backend_dev_t devs[2] = {dev, nullptr};
    // Always an explicit list: left to its default, llama.cpp takes every registered GPU and
    // offloads large batches there even with no layer placed on it.
    mp.devices = devs;
    if (dev) {
        mp.n_gpu_layers = 99;
        std::fprintf(stderr, "talker: %s (GPU offload)\n", ggml_backend_dev_name(dev));
    } else {
        mp.n_gpu_layers = 0;
        std::fprintf(stderr, "talker: CPU\n");
    }
    e->talker_model = llama_model_load_from_file(cfg.talker_gguf, mp);
    if (!e->talker_model) {
        if (!tok_done()) return fail();
        std::fprintf(stderr, "talker load FAIL %s\n", cfg.talker_gguf);
        return fail();
    }
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 1024;
    cp.n_batch = 1024;
    cp.n_threads = e->n_threads;
    cp.pooling_type = LLAMA_POOLING_TYPE_NONE;
    cp.flash_attn_type = yd_env_on("YDTTS_TALKER_FA") ? LLAMA_FLASH_ATTN_TYPE_ENABLED : LLAMA_FLASH_ATTN_TYPE_DISABLED;
    cp.embeddings = true;
    e->talker_ctx = llama_init_from_model(e->talker_model, cp);
    if (!tok_done()) return fail();
    if (!e->talker_ctx) {
        std::fprintf(stderr, "talker ctx FAIL\n");
        return fail();
    }
    e->talker_n_embd = llama_model_n_embd(e->talker_model);
    e->talker_n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(e->talker_model));
    if (e->talker_n_embd != e->hidden_size || e->talker_n_vocab != kTalkerVocab) {
        std::fprintf(stderr, "talker dims mismatch (n_embd=%d, n_vocab=%d, attendu %d / 3072)\n", e->talker_n_embd,
                     e->talker_n_vocab, e->hidden_size);
        return fail();
    }
    const auto rope = llama_model_rope_type(e->talker_model);
    e->npe = (rope == LLAMA_ROPE_TYPE_MROPE || rope == LLAMA_ROPE_TYPE_IMROPE) ? 4 : 1;

    e->cp.n_threads = e->n_threads;
    if (!load_code_predictor(*e, dir)) return fail();
    // The code predictor reads hidden_size floats of the talker's state and its code embeddings
    // are added to talker rows: both widths must agree.
    if (e->hidden_size != kCpWidth) {
        std::fprintf(stderr, "tts_engine_load: hidden_size %d != largeur du code predictor %d\n", e->hidden_size,
                     kCpWidth);
        return fail();
    }
    spk_join();
    if (want_spk && !e->spk_enc)
        std::fprintf(stderr, "tts_engine_load: speaker_encoder_load FAIL (continuing without cloning)\n");
    if (!load_decoder(*e, dir)) return fail();

    // Rows every prompt needs.
    const int32_t special[3] = {e->tts_bos_token_id, e->tts_eos_token_id, e->tts_pad_token_id};
    e->tts_special_proj.assign(3 * h, 0.0f);
    project_text_rows(*e, special, 3, e->tts_special_proj.data());
    e->codec_prefix.assign(7 * h, 0.0f);
    const int32_t prefix_ids[7] = {e->codec_think_id, e->codec_think_bos_id, e->codec_language_french,
                                   e->codec_think_eos_id, -1, e->codec_pad_id, e->codec_bos_id};
    for (int r = 0; r < 7; ++r) {
        const float* src = prefix_ids[r] < 0 ? e->default_xvector.data() : &e->talker_tok_embd[(size_t)prefix_ids[r] * h];
        std::memcpy(&e->codec_prefix[r * h], src, sizeof(float) * h);
    }
    e->role_prefix_proj.assign(3 * h, 0.0f);
    project_text_rows(*e, kRoleIds, 3, e->role_prefix_proj.data());
    e->codec_pad_embd.assign(&e->talker_tok_embd[(size_t)e->codec_pad_id * h],
                             &e->talker_tok_embd[(size_t)e->codec_pad_id * h] + h);

    warm_up(*e);

    std::fprintf(stderr, "tts_engine_load: %.2fs (talker_n_embd=%d, npe=%d, yd_tok=%d, cp_cache=%d, spk_enc=%d)\n",
                 yd_now_s() - t0, e->talker_n_embd, e->npe, e->tok_loaded ? 1 : 0, e->cp_cache ? 1 : 0,
                 e->spk_enc ? 1 : 0);
    return e;
}

void tts_engine_free(TtsEngine* e) {
    if (!e) return;
    ydrela::tts::cp_free(e->cp);
    if (e->talker_ctx) llama_free(e->talker_ctx);
    if (e->talker_model) llama_model_free(e->talker_model);
    if (e->tok_loaded) ydrela::tts::yd_tok_free(e->tok);
    if (e->spk_enc) speaker_encoder_free(e->spk_enc);
    e->decoder.unload();
    delete e;
}

std::vector<float> tts_engine_encode_speaker_wav(TtsEngine* e, const char* path) {
    if (!e || !e->spk_enc) {
        std::fprintf(stderr, "tts_engine_encode_speaker_wav: speaker encoder non chargé\n");
        return {};
    }
    return speaker_encoder_encode_wav(e->spk_enc, path);
}

std::vector<float> tts_engine_encode_speaker_waveform(TtsEngine* e, const float* samples, int32_t n) {
    if (!e || !e->spk_enc || !samples || n < 1) return {};
    std::vector<float> wave(samples, samples + n);
    return speaker_encoder_encode_waveform(e->spk_enc, wave);
}

void tts_eos_init(TtsEosState& st, int32_t eos_id, int32_t n_vocab, int32_t n_text) {
    st.boost = yd_env_on("YDTTS_EOS_BOOST", true);
    st.natural = yd_env_on("YDTTS_EOS_NATURAL", false);
    st.natural_threshold = (8 * n_text) / 3;
    st.hard_threshold = 3 * st.natural_threshold;
    st.armed = 0;
    st.streak = 0;
    st.eos = eos_id;
    st.seen.assign(n_vocab > 0 ? n_vocab : 0, 0);
}

bool adjust_cb0_logits(TtsEosState& st, float* logits, int32_t n, int32_t step) {
    const int eos = st.eos;
    for (int i = kCodeRows; i < n; ++i)
        if (i != eos) logits[i] = -1e30f;
    for (int i = 0; i < n && i < (int)st.seen.size(); ++i)
        if (st.seen[i]) logits[i] = logits[i] > 0.0f ? logits[i] / 1.05f : logits[i] * 1.05f;
    if (!st.boost || eos < 0 || eos >= n) return false;
    int above = 0;
    for (int i = 0; i < n; ++i)
        if (logits[i] > logits[eos]) ++above;
    if (st.armed >= 1) {
        ++st.armed;
        logits[eos] = std::fmaf((float)st.armed, 4.0f, logits[eos]);
    } else if (step >= st.natural_threshold) {
        if (st.natural && above <= 299) {
            const int before = st.streak++;
            if (before >= 2) {
                st.armed = 1;
                std::fprintf(stderr, "eos: armed NATURAL at step %d (rank=%d)\n", step, above);
                logits[eos] = std::fmaf(1.0f, 4.0f, logits[eos]);
            }
        } else {
            st.streak = 0;
        }
        if (st.armed == 0 && step >= st.hard_threshold) {
            st.armed = 1;
            std::fprintf(stderr, "eos: armed HARD-FALLBACK at step %d (rank=%d)\n", step, above);
            logits[eos] = std::fmaf(1.0f, 4.0f, logits[eos]);
        }
    }
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (logits[i] > logits[best]) best = i;
    return best == eos;
}

bool tts_engine_prefill_rows(const TtsEngine& e, const std::vector<int32_t>& tokens, std::vector<float>& rows) {
    const int n_tok = (int)tokens.size();
    if (n_tok < 8) return false;
    const int n_text = n_tok - 8;
    for (int i = 0; i < n_text; ++i) {
        if (tokens[3 + i] < 0 || tokens[3 + i] >= e.text_vocab_size) return false;
    }
    const size_t h = (size_t)e.hidden_size;
    std::vector<float> proj((size_t)n_text * h, 0.0f);
    if (n_text > 0) project_text_rows(e, tokens.data() + 3, n_text, proj.data());

    const int L = n_tok + 3;
    rows.assign((size_t)L * h, 0.0f);
    const float* P = e.tts_special_proj.data();
    const float* C = e.codec_prefix.data();
    auto put = [&](int row, const float* text, const float* codec) {
        float* dst = &rows[(size_t)row * h];
        for (size_t k = 0; k < h; ++k) dst[k] = codec ? text[k] + codec[k] : text[k];
    };
    for (int r = 0; r < 3; ++r) put(r, &e.role_prefix_proj[r * h], nullptr);
    for (int r = 0; r < 5; ++r) put(3 + r, P + 2 * h, C + r * h);
    put(8, P, C + 5 * h);
    for (int i = 0; i < n_text; ++i) put(9 + i, &proj[i * h], e.codec_pad_embd.data());
    put(n_text + 9, P + h, e.codec_pad_embd.data());
    put(n_text + 10, P + 2 * h, &e.talker_tok_embd[(size_t)e.codec_bos_id * h]);
    return true;
}

namespace {

// Restores the engine's voice row on every way out of a request.
struct VoiceRowGuard {
    TtsEngine* e;
    std::vector<float> saved;
    ~VoiceRowGuard() {
        if (!saved.empty()) std::memcpy(&e->codec_prefix[4 * (size_t)e->hidden_size], saved.data(),
                                        sizeof(float) * saved.size());
    }
};

// The codebook-major matrix of the first T frames of the frame-major code list.
std::vector<int> code_matrix(const std::vector<int32_t>& codes, int T) {
    std::vector<int> m((size_t)kCodebooks * T);
    for (int t = 0; t < T; ++t)
        for (int q = 0; q < kCodebooks; ++q) m[(size_t)q * T + t] = codes[(size_t)t * kCodebooks + q];
    return m;
}

// Child-process decodings of one process may overlap (two engines, two threads): each request
// takes its own pair of temporary names.
std::atomic<unsigned> g_child_request{0};

bool write_codes(const char* path, const std::vector<int32_t>& codes, int n_frames) {
    return yd_write_file(path, codes.data(), n_frames > 0 ? sizeof(int32_t) * kCodebooks * (size_t)n_frames : 0);
}

double norm_f32(const float* v, int n) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += (double)(v[i] * v[i]);
    return std::sqrt(s);
}

// One request's state, from the prompt to the WAV.
struct Request {
    TtsEngine& e;
    const TtsSynthesizeCfg& cfg;
    TtsSynthesizeResult res{};
    int n_text = 0;
    int L = 0;                   // prefill rows; frame s sits at position L + s
    double prefill_t0 = 0;       // kept for ttfb_s
    Sampler talker;
    TtsEosState eos;
    std::vector<float> logits;   // talker_n_vocab
    std::vector<float> hidden;   // talker_n_embd, the talker's last hidden state
    int cb0 = 0;                 // codebook 0 of the next frame
    std::vector<int32_t> codes;  // 16 per frame, frame after frame
    int n_frames = 0;            // frames whose talker step succeeded

    Request(TtsEngine& engine, const TtsSynthesizeCfg& c) : e(engine), cfg(c) {}
    TtsSynthesizeResult fail(int32_t status) {
        res.status = status;
        return res;
    }
};

// How the cores of the CPU mask are shared while the decoder works beside the frame loop. The loop
// (talker step, code predictor) is bound by memory bandwidth and slows only a little with a core
// less; the decoder needs about a quarter of the loop's time per frame on the same cores, so one
// core in four keeps it up with the loop: 4 cores, 3 for the loop and 1 for the decoder; 8 cores,
// 6 and 2. On 2 cores the loop on one core alone takes longer than loop and decoder one after the
// other on both, so chunks decode inline there, as on one core. After the loop the frames left
// decode with the decoder's usual count.
//
// One pass has no first audio to hurry: it decodes beside the loop only where the loop gives up
// little for it, when it keeps 6 cores or more, or as many as it was given (the decoder then takes
// cores the loop would leave idle). With 3 of 4 cores the loop's frames slow by about what the
// decoder takes after it.
//
// The split holds for the whole loop: a loop that took its cores back whenever the decoder idled
// would run more OpenMP threads than cores at times, and libgomp then stops spinning at its
// barriers for all of them (on 8 cores such a loop ran twice as slow).
struct ThreadSplit {
    bool beside = false;
    bool one_pass_beside = false;
    int loop = 1;
    int decoder = 1;
};

ThreadSplit split_threads(int loop_threads) {
    ThreadSplit t;
    const int cores = yd_cpu_count();
    if (cores < 3) return t;
    t.beside = true;
    t.decoder = std::max(1, cores / 4);
    t.loop = std::max(1, std::min(loop_threads, cores - t.decoder));
    t.one_pass_beside = t.loop >= 6 || t.loop >= loop_threads;
    return t;
}

// The loop's thread counts for the time of the loop; the load's counts come back after it.
struct LoopThreads {
    TtsEngine& e;
    int talker, talker_batch, cp;
    LoopThreads(TtsEngine& engine, int n) : e(engine) {
        talker = llama_n_threads(e.talker_ctx);
        talker_batch = llama_n_threads_batch(e.talker_ctx);
        cp = e.cp.n_threads;
        llama_set_n_threads(e.talker_ctx, n, talker_batch);
        e.cp.n_threads = n;
    }
    void set(int n) {
        if (n == e.cp.n_threads) return;
        llama_set_n_threads(e.talker_ctx, n, talker_batch);
        e.cp.n_threads = n;
    }
    ~LoopThreads() {
        llama_set_n_threads(e.talker_ctx, talker, talker_batch);
        e.cp.n_threads = cp;
    }
};

// The decoder's side of one request. Streaming hands each chunk over as soon as its last frame's
// codes exist, before that frame's talker step; one pass, when the decoder works beside the loop,
// hands over the frames coded so far whenever the decoder is idle. Decoded frames join the samples
// only up to the frames counted: a frame whose talker step fails adds neither samples nor a chunk.
struct StreamState {
    int chunk = 0;                // frames per streamed chunk; below 1, one pass
    bool child = false;           // the decoder program decodes, after the loop
    bool beside = false;          // the worker decodes during the loop
    ThreadSplit threads;
    ydrela::tts::DecodeWorker worker;
    std::vector<float> samples;
    bool short_decode = false;    // some frame came back without its samples

    bool collected() const { return chunk >= 1 || beside; }
    // The loop's threads: all of them until the decoder first has frames beside it.
    int loop_threads(int all) const { return beside && worker.submitted > 0 ? threads.loop : all; }
};

void hand_over(Request& rq, StreamState& st, int n, int n_threads, bool here = false) {
    ydrela::tts::DecodeWorker& w = st.worker;
    ydrela::tts::decode_worker_submit(w, &rq.codes[(size_t)w.submitted * kCodebooks], n - w.submitted, n_threads,
                                      here);
}

// The output mode and, for streaming, the decoder's worker.
void decoder_side(Request& rq, StreamState& st) {
    st.chunk = yd_env_int("YDTTS_STREAM_CHUNK", 0);
    st.child = st.chunk == 0 && yd_env_str("YDTTS_DECODER_SUBPROC") && yd_env_str("YDTTS_DECODER_GGUF");
    if (st.child) return;
    st.threads = split_threads(rq.e.n_threads);
    // One pass decodes beside the loop only where each push decodes its new frames alone.
    if (st.chunk < 1 &&
        !(st.threads.one_pass_beside && ydrela::tts::DecoderStream::incremental(rq.e.decoder)))
        return;
    ydrela::tts::decode_worker_start(st.worker, rq.e.decoder, st.threads.beside);
    st.beside = st.worker.running;
}

// Frame n - 1's codes are complete. The first chunk is decoded at once with every core, before the
// talker's step: the first audio waits for nothing else. Later chunks go beside the loop. One pass
// hands over what waits, once the decoder is idle and a few frames have gathered: fewer, longer
// pushes cost the decoder less.
void frame_coded(Request& rq, StreamState& st, int n) {
    if (st.chunk < 1) {
        constexpr int kOnePassPush = 4;
        if (n - st.worker.submitted >= kOnePassPush && !ydrela::tts::decode_worker_busy(st.worker))
            hand_over(rq, st, n, st.threads.decoder);
        return;
    }
    if (n % st.chunk != 0) return;
    if (st.worker.submitted == 0) hand_over(rq, st, n, 0, true);
    else hand_over(rq, st, n, st.beside ? st.threads.decoder : 0);
}

// After the loop: the frames not handed over yet, then every decoded piece in order, cut at the
// frames counted.
void collect(Request& rq, StreamState& st) {
    const int n = rq.n_frames;
    if (st.worker.submitted < n) hand_over(rq, st, n, 0);
    ydrela::tts::DecodedFrames d;
    while (ydrela::tts::decode_worker_take(st.worker, d, true)) {
        rq.res.decoder_s += d.decode_s;
        if (d.from >= n) continue;
        const size_t want = (size_t)(std::min(d.to, n) - d.from) * kSamplesPerFrame;
        if (d.samples.size() < want) st.short_decode = true;
        st.samples.insert(st.samples.end(), d.samples.begin(), d.samples.begin() + std::min(want, d.samples.size()));
        if (st.chunk >= 1) {
            if (rq.res.ttfb_s == 0) rq.res.ttfb_s = d.end_s - rq.prefill_t0;
            ++rq.res.n_chunks;
        }
    }
}

// Prompt tokens and prefill rows (-3 when the prompt cannot be built).
bool build_prompt(Request& rq, std::vector<float>& rows) {
    const std::vector<int32_t> tokens = ydrela::tts::yd_tok_encode_tts_prompt(rq.e.tok, rq.cfg.text);
    const int n_tok = (int)tokens.size();
    if (n_tok < 8) {
        std::fprintf(stderr, "tts_engine_synthesize: tokens trop courts (%d, min=8)\n", n_tok);
        rq.res.status = TTS_ERR_PROMPT;
        return false;
    }
    if (!tts_engine_prefill_rows(rq.e, tokens, rows)) {
        std::fprintf(stderr, "tts_engine_synthesize: id de texte hors table (text_vocab_size=%d)\n",
                     rq.e.text_vocab_size);
        rq.res.status = TTS_ERR_PROMPT;
        return false;
    }
    rq.n_text = n_tok - 8;
    rq.L = n_tok + 3;
    return true;
}

// Both samplers set from the request and seeded: the talker's is the request's own, the code
// predictor's lives in the engine.
void set_samplers(Request& rq) {
    const TtsSynthesizeCfg& cfg = rq.cfg;
    Sampler& cps = rq.e.cp.sampler;
    cps.temperature = cfg.cp_temperature;
    cps.top_k = cfg.cp_top_k;
    cps.top_p = cfg.cp_top_p;
    cps.repetition_penalty = cfg.cp_repetition_penalty;
    cps.history_window = 16;
    ydrela::tts::sampler_seed(cps, (unsigned)cfg.seed + 1u);
    Sampler& talker = rq.talker;
    talker.temperature = cfg.talker_temperature;
    talker.top_k = cfg.talker_top_k;
    talker.top_p = cfg.talker_top_p;
    talker.repetition_penalty = cfg.talker_repetition_penalty;
    talker.history_window = 64;
    talker.rng_state = 1;
    ydrela::tts::sampler_seed(talker, (unsigned)cfg.seed);
}

// The talker's last hidden state, when it gives one; else the previous one stays.
void copy_hidden(Request& rq) {
    if (const float* hs = llama_get_embeddings_ith(rq.e.talker_ctx, -1))
        std::memcpy(rq.hidden.data(), hs, sizeof(float) * rq.hidden.size());
}

// The prompt through the talker in one batch (-4 on failure), then the first codebook-0 token.
bool prefill(Request& rq, std::vector<float>& rows) {
    TtsEngine& e = rq.e;
    llama_memory_clear(llama_get_memory(e.talker_ctx), true);
    set_samplers(rq);
    rq.prefill_t0 = yd_now_s();
    {
        EmbdBatch b(rows.data(), rq.L, 0, e.npe);
        if (!yd_batch_fits(e.talker_ctx, rq.L) || llama_decode(e.talker_ctx, b.batch) != 0) {
            std::fprintf(stderr, "tts_engine_synthesize: prefill FAIL\n");
            rq.res.status = TTS_ERR_PREFILL;
            return false;
        }
        // A device computes asynchronously: the prefill ends when it is done, not when queued.
        llama_synchronize(e.talker_ctx);
    }
    std::vector<float>().swap(rows);
    rq.res.prefill_s = yd_now_s() - rq.prefill_t0;
    const int n_vocab = e.talker_n_vocab;
    const float* first = llama_get_logits_ith(e.talker_ctx, -1);
    rq.logits.assign(first, first + n_vocab);

    tts_eos_init(rq.eos, e.codec_eos_id, n_vocab, rq.n_text);
    adjust_cb0_logits(rq.eos, rq.logits.data(), n_vocab, 0);
    rq.cb0 = ydrela::tts::sampler_sample(rq.talker, rq.logits.data(), n_vocab);
    rq.hidden.assign(e.talker_n_embd, 0.0f);
    copy_hidden(rq);
    // The talker context holds 1024 positions, so no request gets near a larger reservation.
    rq.codes.reserve((size_t)kCodebooks * std::min(std::max(rq.cfg.max_frames, 0), 1024));
    return true;
}

// Codebooks 1 to 15 of frame s from the talker's hidden state and codebook 0's embedding.
bool predict_codes(Request& rq, int s, const float* emb0, int codes15[15]) {
    TtsEngine& e = rq.e;
    const int n_embd = e.talker_n_embd;
    if (yd_env_present("YDTTS_DBG_CP") && s <= 3)
        std::fprintf(stderr, "dbg_cp s=%d cb0=%d |hidden|=%.4f |cb0_emb|=%.4f h[0..3]=%.3f,%.3f,%.3f\n", s, rq.cb0,
                     norm_f32(rq.hidden.data(), n_embd), norm_f32(emb0, n_embd), rq.hidden[0], rq.hidden[1],
                     rq.hidden[2]);
    return e.cp_cache ? ydrela::tts::cp_predict_cached(e.cp, rq.hidden.data(), emb0, codes15)
                      : ydrela::tts::cp_predict(e.cp, rq.hidden.data(), emb0, codes15);
}

// The talker's next input: codebook 0's embedding, the code predictor's embeddings of codes 1 to
// 15 and the projected text pad, summed.
void next_input_row(const TtsEngine& e, const float* emb0, const int codes15[15], std::vector<float>& next) {
    const int n_embd = e.talker_n_embd;
    const float* pad_row = &e.tts_special_proj[2 * (size_t)e.hidden_size];
    for (int k = 0; k < n_embd; ++k) next[k] = emb0[k];
    for (int j = 0; j < 15; ++j) {
        const float* row = &e.cp.codec_embs[((size_t)j * kCodeRows + codes15[j]) * n_embd];
        for (int k = 0; k < n_embd; ++k) next[k] += row[k];
    }
    for (int k = 0; k < n_embd; ++k) next[k] += pad_row[k];
}

// The run rule: the ninth identical codebook-0 token in a row ends the loop unused.
bool degenerate(int cb0, int s, int& prev, int& run) {
    if (cb0 != prev) {
        prev = cb0;
        run = 1;
        return false;
    }
    if (run >= 8) {
        std::fprintf(stderr, "eos: degeneration break at step %d\n", s);
        return true;
    }
    ++run;
    return false;
}

// The talker's step on frame s's row, then codebook 0 of the next frame; false when the step fails.
bool talker_step(Request& rq, int s, std::vector<float>& next) {
    TtsEngine& e = rq.e;
    EmbdBatch b(next.data(), 1, rq.L + s, e.npe);
    if (llama_decode(e.talker_ctx, b.batch) != 0) return false;
    const int n_vocab = e.talker_n_vocab;
    std::memcpy(rq.logits.data(), llama_get_logits_ith(e.talker_ctx, -1), sizeof(float) * n_vocab);
    if (adjust_cb0_logits(rq.eos, rq.logits.data(), n_vocab, s + 1))
        rq.cb0 = e.codec_eos_id;
    else
        rq.cb0 = ydrela::tts::sampler_sample(rq.talker, rq.logits.data(), n_vocab);
    copy_hidden(rq);
    return true;
}

// Frames until end of speech, the run rule, the frame limit or a failed talker step (-5, the
// frames so far kept); false when the code predictor fails (-12, the request ends).
bool frame_loop(Request& rq, StreamState* stream) {
    TtsEngine& e = rq.e;
    // The cores are shared with the decoder once it has frames beside the loop.
    LoopThreads loop_threads(e, e.n_threads);
    const double loop_t0 = yd_now_s();
    const int max_frames = std::max(rq.cfg.max_frames, 0);
    int prev = -1, run = 0;
    double cp_time = 0.0;
    std::vector<float> next(e.talker_n_embd);
    for (int s = 0; s < max_frames; ++s) {
        if (rq.cb0 == e.codec_eos_id || degenerate(rq.cb0, s, prev, run)) break;
        rq.eos.seen[rq.cb0] = 1;
        rq.codes.push_back(rq.cb0);
        const double cp_t0 = yd_now_s();
        const float* emb0 = &e.talker_tok_embd[(size_t)rq.cb0 * e.talker_n_embd];
        int codes15[15];
        const bool predicted = predict_codes(rq, s, emb0, codes15);
        cp_time += yd_now_s() - cp_t0;
        if (!predicted) {
            // Codes the network did not predict would be spoken as if it had.
            std::fprintf(stderr, "tts_engine_synthesize: code predictor FAIL at step %d\n", s);
            rq.res.status = TTS_ERR_CP;
            return false;
        }
        rq.codes.insert(rq.codes.end(), codes15, codes15 + 15);
        if (stream) {
            frame_coded(rq, *stream, s + 1);
            loop_threads.set(stream->loop_threads(e.n_threads));
        }
        next_input_row(e, emb0, codes15, next);
        if (!talker_step(rq, s, next)) {
            rq.res.status = TTS_ERR_FRAME_DECODE;
            break;
        }
        rq.n_frames = s + 1;
    }
    rq.res.n_frames = rq.n_frames;
    rq.res.cp_s = cp_time;
    rq.res.talker_s = (yd_now_s() - loop_t0) - cp_time;
    rq.res.audio_s = rq.n_frames / 12.0;
    return true;
}

// The decoder program in a child process, on a temporary codes file; its WAV is moved into place.
bool output_child(Request& rq, const char* exe, const char* gguf) {
    char codes_path[256], wav_path[256], frames[32];
    const unsigned request = ++g_child_request;
    std::snprintf(codes_path, sizeof codes_path, "/data/local/tmp/ydrela_codes_%d_%u.bin", (int)getpid(), request);
    std::snprintf(wav_path, sizeof wav_path, "/data/local/tmp/ydrela_wav_%d_%u.wav", (int)getpid(), request);
    // No later request reuses these names, so a failed one takes its temporaries with it.
    auto fail = [&](int32_t status) {
        unlink(codes_path);
        unlink(wav_path);
        rq.res.status = status;
        return false;
    };
    std::snprintf(frames, sizeof frames, "%d", rq.n_frames);
    if (!write_codes(codes_path, rq.codes, rq.n_frames)) {
        std::fprintf(stderr, "subproc: fopen codes FAIL\n");
        rq.res.status = TTS_ERR_SUBPROC_CODES;
        return false;
    }
    const double t = yd_now_s();
    const pid_t pid = fork();
    if (pid == 0) {
        execl(exe, exe, gguf, codes_path, frames, wav_path, (char*)nullptr);
        std::fprintf(stderr, "subproc execl FAIL\n");
        _exit(127);
    }
    if (pid < 0) {
        std::fprintf(stderr, "subproc fork FAIL\n");
        return fail(TTS_ERR_SUBPROC_FORK);
    }
    int st = 0;
    pid_t w;
    do {
        w = waitpid(pid, &st, 0);
    } while (w < 0 && errno == EINTR);
    rq.res.decoder_s = yd_now_s() - t;
    if (w < 0) {
        // Without the child's status the WAV cannot be trusted.
        std::fprintf(stderr, "subproc waitpid FAIL (%s)\n", std::strerror(errno));
        return fail(TTS_ERR_SUBPROC_EXIT);
    }
    if ((st & 0xff7f) != 0) {
        std::fprintf(stderr, "subproc exited code=%d\n", (st >> 8) & 0xff);
        return fail(TTS_ERR_SUBPROC_EXIT);
    }
    if (std::rename(wav_path, rq.cfg.out_wav) != 0) {
        std::fprintf(stderr, "subproc rename WAV %s -> %s FAIL\n", wav_path, rq.cfg.out_wav);
        return fail(TTS_ERR_SUBPROC_RENAME);
    }
    unlink(codes_path);
    rq.res.n_chunks = 1;
    return true;
}

// The samples of n_frames frames as one WAV (-11 when the decoder gave fewer, -6 when the file
// cannot be written).
bool write_samples(Request& rq, const std::vector<float>& samples, bool short_decode) {
    if (short_decode) {
        // A header-only or truncated WAV would pass a failed decode off as speech.
        std::fprintf(stderr, "tts_engine_synthesize: decoder FAIL (%d frames, %zu samples)\n", rq.n_frames,
                     samples.size());
        rq.res.status = TTS_ERR_DECODE;
        return false;
    }
    if (!write_wav_pcm16_mono(rq.cfg.out_wav, samples.data(), samples.size(), kSampleRate)) {
        std::fprintf(stderr, "tts_engine_synthesize: WAV write FAIL %s\n", rq.cfg.out_wav);
        rq.res.status = TTS_ERR_WAV;
        return false;
    }
    return true;
}

// The streamed chunks as one WAV.
bool output_collected(Request& rq, StreamState& st) {
    collect(rq, st);
    if (!write_samples(rq, st.samples, st.short_decode)) return false;
    if (st.chunk < 1) rq.res.n_chunks = 1;
    return true;
}

// One pass after the loop: every frame decoded in one call.
bool output_one_pass(Request& rq) {
    const std::vector<int> m = code_matrix(rq.codes, rq.n_frames);
    const double t = yd_now_s();
    const std::vector<float> samples = rq.e.decoder.forward(m, rq.n_frames);
    rq.res.decoder_s = yd_now_s() - t;
    if (!write_samples(rq, samples, samples.size() < (size_t)rq.n_frames * kSamplesPerFrame)) return false;
    rq.res.n_chunks = 1;
    return true;
}

// Codes dump (when asked for), then the output mode: the child process when its program and model
// are named and no streaming is asked for, else streaming, else one pass.
bool output(Request& rq, StreamState& stream) {
    if (const char* dump = yd_env_str("YDTTS_DUMP_CODES")) {
        if (write_codes(dump, rq.codes, rq.n_frames))
            std::fprintf(stderr, "codes dumped to %s (%d frames × 16)\n", dump, rq.n_frames);
    }
    if (stream.child) return output_child(rq, yd_env_str("YDTTS_DECODER_SUBPROC"), yd_env_str("YDTTS_DECODER_GGUF"));
    if (stream.collected()) return output_collected(rq, stream);
    return output_one_pass(rq);
}

}  // namespace

TtsSynthesizeResult tts_engine_synthesize(TtsEngine* e, const TtsSynthesizeCfg& cfg) {
    if (!e || !cfg.text || !cfg.out_wav) return TtsSynthesizeResult{TTS_ERR_ARGS};
    if (!e->tok_loaded) {
        std::fprintf(stderr, "tts_engine_synthesize: pas de tokenizer chargé (vocab_gguf manquant au load)\n");
        return TtsSynthesizeResult{TTS_ERR_NO_TOKENIZER};
    }
    const size_t h = (size_t)e->hidden_size;
    VoiceRowGuard voice{e, {}};
    if (cfg.xvector_override) {
        if (cfg.xvector_len == e->hidden_size) {
            voice.saved.assign(&e->codec_prefix[4 * h], &e->codec_prefix[4 * h] + h);
            std::memcpy(&e->codec_prefix[4 * h], cfg.xvector_override, sizeof(float) * h);
        } else {
            std::fprintf(stderr, "tts_engine_synthesize: xvector_override de longueur %d != hidden %d, ignoré\n",
                         cfg.xvector_len, e->hidden_size);
        }
    }

    Request rq(*e, cfg);
    std::vector<float> rows;
    if (!build_prompt(rq, rows) || !prefill(rq, rows)) return rq.res;
    StreamState stream;
    decoder_side(rq, stream);
    if (!frame_loop(rq, stream.collected() ? &stream : nullptr)) return rq.res;
    TtsSynthesizeResult& r = rq.res;
    if (output(rq, stream)) r.total_s = ((r.prefill_s + r.talker_s) + r.cp_s) + r.decoder_s;
    return rq.res;
}
