// Shared pieces of the bridge's GoogleTest programs: fixture paths, the "HTP0" stand-in, a
// handle that frees itself, and a plain greedy loop written directly on llama.cpp as reference.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_jni.h"
#include "ggml-backend.h"
#include "llama.h"
#include "yd_handles.h"
#include "ydrela_engine_jni.h"

inline std::string model_path(const std::string & name) {
    const char * dir = std::getenv("YDRELA_LLM_MODELS");
    return std::string(dir ? dir : YDRELA_LLM_MODELS_DIR) + "/" + name;
}

// Loads the stand-in back-end; unload() takes its device out of the registry again, so that one
// program can run tests with and without the device in any order.
struct HtpStub {
    ggml_backend_reg_t reg = nullptr;

    bool load() {
        reg = ggml_backend_load(YDRELA_HTP_STUB);
        return reg != nullptr;
    }
    void unload() {
        if (reg) ggml_backend_unload(reg);
        reg = nullptr;
    }
    long computes() const {
        auto fn = reinterpret_cast<long (*)()>(ggml_backend_reg_get_proc_address(reg, "ydrela_htp_compute_count"));
        return fn ? fn() : -1;
    }
    int last_threads() const {
        auto fn = reinterpret_cast<int (*)()>(ggml_backend_reg_get_proc_address(reg, "ydrela_htp_last_n_threads"));
        return fn ? fn() : -1;
    }
    ~HtpStub() { unload(); }
};

// The record behind a live handle (null for any other), read without taking the handle.
inline YdEngine * rec(jlong h) {
    auto e = yd_handles_detail::find(YdKind::llm_engine, h);
    return e ? static_cast<YdEngine *>(e->rec) : nullptr;
}

struct Engine {
    FakeJni & jni;
    jlong h = 0;
    Engine(FakeJni & j, const std::string & path, int nctx = 512) : jni(j) {
        h = Java_com_ydrela_llm_EngineJni_load(jni.env(), nullptr, jni.str(path), nctx);
    }
    ~Engine() { Java_com_ydrela_llm_EngineJni_free(jni.env(), nullptr, h); }
    YdEngine * operator->() const { return rec(h); }

    std::string raw(const std::string & prompt, int max_tok) {
        return FakeJni::text(Java_com_ydrela_llm_EngineJni_generateRaw(jni.env(), nullptr, h, jni.str(prompt), max_tok));
    }
    std::string chat(const std::string & sys, const std::string & usr, int max_tok) {
        return FakeJni::text(
            Java_com_ydrela_llm_EngineJni_generate(jni.env(), nullptr, h, jni.str(sys), jni.str(usr), max_tok));
    }
    int prefill(FakeFloats & in, int T, FakeFloats & out) {
        return Java_com_ydrela_llm_EngineJni_prefillEmbeds(jni.env(), nullptr, h, jarr(in), T, jarr(out));
    }
    int step(FakeFloats & in, FakeFloats & logits, FakeFloats & hidden) {
        return Java_com_ydrela_llm_EngineJni_decodeEmbed(jni.env(), nullptr, h, jarr(in), jarr(logits), jarr(hidden));
    }
};

// Empty when the text cannot be tokenized (INT32_MIN, which has no negation in int32).
inline std::vector<llama_token> tokenize(const llama_vocab * v, const std::string & text) {
    const int32_t r = llama_tokenize(v, text.data(), static_cast<int32_t>(text.size()), nullptr, 0, true, true);
    const int32_t n = r < 0 && r != INT32_MIN ? -r : 0;
    std::vector<llama_token> t(static_cast<size_t>(n));
    llama_tokenize(v, text.data(), static_cast<int32_t>(text.size()), t.data(), n, true, true);
    return t;
}

inline std::string piece(const llama_vocab * v, llama_token id) {
    char buf[256];
    const int n = llama_token_to_piece(v, id, buf, sizeof(buf), 0, true);
    return n > 0 ? std::string(buf, n) : std::string();
}

// What the bridge hands to NewStringUTF for a byte string: characters beyond U+FFFF as a surrogate
// pair, and U+FFFD for each byte that does not begin a well-formed sequence.
inline std::string as_java_utf(const std::string & bytes) {
    auto enc3 = [](std::string & o, unsigned c) {
        o += static_cast<char>(0xE0 | (c >> 12));
        o += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        o += static_cast<char>(0x80 | (c & 0x3F));
    };
    std::string out;
    size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char b = bytes[i];
        const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        unsigned cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        bool ok = len > 0 && i + len <= bytes.size();
        for (int k = 1; ok && k < len; ++k) {
            const unsigned char c = bytes[i + k];
            ok = (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        static const unsigned min_cp[5] = {0, 0, 0x80, 0x800, 0x10000};
        ok = ok && cp >= min_cp[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (!ok) {
            enc3(out, 0xFFFD);
            i += 1;
            continue;
        }
        if (cp == 0) {
            out += "\xC0\x80";
        } else if (cp < 0x10000) {
            out.append(bytes, i, len);
        } else {
            enc3(out, 0xD800 + ((cp - 0x10000) >> 10));
            enc3(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
        i += len;
    }
    return out;
}

// Greedy generation in one CPU context, by hand: arg-max of the logits, stop at end of generation;
// the text as the bridge returns it through JNI.
inline std::string reference_generate(const std::string & path, const std::string & prompt, int max_tok) {
    llama_model_params mp = llama_model_default_params();
    ggml_backend_dev_t cpu_only[2] = {ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU), nullptr};
    mp.devices = cpu_only;
    mp.n_gpu_layers = 0;
    llama_model * m = llama_model_load_from_file(path.c_str(), mp);
    if (!m) return "<model failed>";
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 512;
    cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
    cp.type_k = GGML_TYPE_F16;
    cp.type_v = GGML_TYPE_F16;
    llama_context * ctx = llama_init_from_model(m, cp);
    const llama_vocab * v = llama_model_get_vocab(m);
    const int n_vocab = llama_vocab_n_tokens(v);
    std::vector<llama_token> toks = tokenize(v, prompt);
    std::string out;
    if (llama_decode(ctx, llama_batch_get_one(toks.data(), static_cast<int32_t>(toks.size()))) == 0) {
        for (int i = 0; i < max_tok; ++i) {
            const float * lg = llama_get_logits_ith(ctx, -1);
            llama_token best = 0;
            for (llama_token t = 1; t < n_vocab; ++t) {
                if (lg[t] > lg[best]) best = t;
            }
            if (llama_vocab_is_eog(v, best)) break;
            out += piece(v, best);
            if (llama_decode(ctx, llama_batch_get_one(&best, 1)) != 0) break;
        }
    }
    llama_free(ctx);
    llama_model_free(m);
    return as_java_utf(out);
}
