// Language-model bridge over llama.cpp: device policy, greedy chat and raw generation, and
// decoding from embedding vectors, behind the JNI class com.ydrela.llm.EngineJni.
#include "ydrela_engine_jni.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "gguf.h"
#include "yd_batch_fits.h"
#include "yd_cpu.h"
#include "yd_handles.h"
#include "yd_jstr.h"
#include "yd_utf8.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Strings: llama.cpp speaks standard UTF-8, JNI modified UTF-8 (yd_utf8.h converts); a
// generation cut by the token limit can end inside a character.

// Characters that cannot be obtained (a null string) count as the empty string.
std::string jstr(JNIEnv * env, jstring s) { return YdJStr(env, s, YdJStrUse::text, "EngineJni").str(); }

// NewStringUTF expects modified UTF-8, where a character beyond U+FFFF takes two three-byte
// surrogates instead of four bytes, so the conversion has to come first.
jstring new_jstring(JNIEnv * env, const std::string & utf8) {
    return env->NewStringUTF(yd_utf8_to_modified(utf8).c_str());
}

// ---------------------------------------------------------------------------------------------
// Load and device policy.

// general.architecture of a GGUF file, read from its header alone; "" when unreadable or absent.
std::string read_arch(const std::string & path) {
    gguf_init_params params = {/*no_alloc =*/true, /*ctx =*/nullptr};
    gguf_context * g = gguf_init_from_file(path.c_str(), params);
    if (!g) return std::string();
    std::string arch;
    const int64_t key = gguf_find_key(g, "general.architecture");
    // gguf_get_val_str aborts on a value of another type: such a file has no usable architecture
    if (key >= 0 && gguf_get_kv_type(g, key) == GGUF_TYPE_STRING) arch = gguf_get_val_str(g, key);
    gguf_free(g);
    return arch;
}

// Any name containing qwen3next matches, but qwen35 must match exactly: qwen35moe is not hybrid
// here. The answer decides the HMX setting and whether load builds a second, CPU copy.
bool is_hybrid(const std::string & arch) {
    return arch.find("qwen3next") != std::string::npos || arch == "qwen35";
}

// Returns the first device named exactly HTP0, or null, which sends load down its CPU path.
ggml_backend_dev_t find_htp() {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (!dev) continue;
        const char * name = ggml_backend_dev_name(dev);
        if (name && std::strcmp(name, "HTP0") == 0) return dev;
    }
    return nullptr;
}

// nctx comes from the application: past what the model was trained for (or negative, which would
// read as some four billion) llama.cpp would reserve a cache of any size, and the kernel ends the
// process. 0 asks for the training length itself.
llama_context * make_ctx(llama_model * m, jint nctx, int nthreads, llama_flash_attn_type fa) {
    const int32_t n_train = llama_model_n_ctx_train(m);
    // With a training length of 32768, 0 and 32768 pass while -1 and 32769 are refused. The last
    // test catches nctx 0 on a model that declares no training length.
    if (nctx < 0 || nctx > n_train || n_train < 1) {
        std::fprintf(stderr, "ydrela-engine: contexte de %d tokens refusé (le modèle en tient %d)\n",
                     static_cast<int>(nctx), static_cast<int>(n_train));
        return nullptr;
    }
    llama_context_params p = llama_context_default_params();
    p.n_ctx = static_cast<uint32_t>(nctx);
    // ydengine_run decodes a prompt as a single batch, so this also bounds the prompt length.
    p.n_batch = 2048;
    // never more threads than the process has cores
    p.n_threads = yd_cap_threads(nthreads);
    p.n_threads_batch = yd_cap_threads(p.n_threads_batch);
    p.flash_attn_type = fa;
    // Both contexts of a hybrid engine need the same cache types: llama.cpp refuses to restore a
    // saved state whose key or value type differs, and ydengine_run copies state from one to the
    // other.
    p.type_k = GGML_TYPE_F16;
    p.type_v = GGML_TYPE_F16;
    return llama_init_from_model(m, p);
}

llama_model * load_copy(const std::string & path, ggml_backend_dev_t htp) {
    llama_model_params p = llama_model_default_params();
    // The list ends at the first null, so a null htp makes it an empty list, not an absent one.
    ggml_backend_dev_t devices[2] = {htp, nullptr};
    // Always an explicit list: left to its default, llama.cpp would send large batches of the CPU
    // copy to any GPU back-end the application has loaded.
    p.devices = devices;
    if (htp) {
        p.n_gpu_layers = 99;
    } else {
        p.n_gpu_layers = 0;
    }
    return llama_model_load_from_file(path.c_str(), p);
}

// Contexts go before the models they were created on.
void release(YdEngine & e) {
    if (e.s) llama_sampler_free(e.s);
    if (e.c_h) llama_free(e.c_h);
    if (e.c_c) llama_free(e.c_c);
    if (e.m_h) llama_model_free(e.m_h);
    if (e.m_c) llama_model_free(e.m_c);
    // Clearing the freed pointers makes a second release harmless. The vocabulary pointer is
    // dropped without a free because it belongs to the model.
    e = YdEngine();
}

// These three hide which copies load managed to build. The model and prefill choices prefer the
// accelerator, generation prefers the CPU; with a single context, prefill and generation share it
// and no state has to move.
const llama_model * engine_model(const YdEngine * e) { return e->m_h ? e->m_h : e->m_c; }
llama_context * prefill_ctx(const YdEngine * e) { return e->c_h ? e->c_h : e->c_c; }
llama_context * generation_ctx(const YdEngine * e) { return e->c_c ? e->c_c : e->c_h; }

// ---------------------------------------------------------------------------------------------
// Generation.

// The prompt's tokens, with the model's own special tokens as the chat template needs them. The
// first call only counts (0, or minus the count); INT32_MIN is llama.cpp's error (a count beyond
// int32, or a vocabulary that cannot tokenize this, such as one that asks for a begin token it
// lacks), and the second call must fill exactly what the first counted.
bool tokenize_prompt(const llama_vocab * v, const std::string & prompt, std::vector<llama_token> & tokens) {
    const int32_t len = static_cast<int32_t>(prompt.size());
    const int32_t r = llama_tokenize(v, prompt.data(), len, nullptr, 0, true, true);
    if (r == INT32_MIN || r > 0) return false;
    // A prompt of 12 tokens gives r = -12, so the vector gets 12 slots and the second call has to
    // return 12.
    tokens.assign(static_cast<size_t>(-static_cast<int64_t>(r)), 0);
    const int32_t n = static_cast<int32_t>(tokens.size());
    return llama_tokenize(v, prompt.data(), len, tokens.data(), n, true, true) == n;
}

// Decodes the whole prompt on the prefill context, then extends it greedily one token at a time on
// the generation context. Each run starts from an emptied cache, so nothing carries over between
// calls. A failure in the prompt gives an empty string; a failed decode later on returns the text
// gathered so far.
std::string ydengine_run(YdEngine * e, const std::string & prompt, int maxTok) {
    llama_context * pctx = prefill_ctx(e);
    llama_context * gctx = generation_ctx(e);
    // The tokenizer takes its length as int32, so a longer prompt would be narrowed to a wrong
    // length.
    if (prompt.size() > static_cast<size_t>(INT32_MAX)) return std::string();
    std::vector<llama_token> tokens;
    if (!tokenize_prompt(e->v, prompt, tokens)) {
        std::fprintf(stderr, "ydrela-engine: tokenisation du prompt impossible\n");
        return std::string();
    }
    const int32_t n = static_cast<int32_t>(tokens.size());
    // Checked before the cache is cleared, so a refused prompt leaves the previous state as it
    // was.
    if (!yd_batch_fits(pctx, n)) {
        std::fprintf(stderr, "ydrela-engine: prompt de %d tokens refusé (batch %u, contexte %u)\n", n,
                     llama_n_batch(pctx), llama_n_ctx(pctx));
        return std::string();
    }

    llama_memory_clear(llama_get_memory(pctx), true);
    if (llama_decode(pctx, llama_batch_get_one(tokens.data(), n)) != 0) return std::string();

    // In a hybrid engine the state of sequence 0 moves from the accelerator to the CPU context.
    // Without it, the first generated token would be decoded against a cache that lacks the
    // prompt. The size is asked for after the decode because it depends on what the cache holds.
    if (e->c_h && e->c_c) {
        const size_t size = llama_state_seq_get_size(e->c_h, 0);
        std::vector<uint8_t> buf(size, 0);
        llama_state_seq_get_data(e->c_h, buf.data(), size, 0);
        llama_memory_clear(llama_get_memory(e->c_c), true);
        llama_state_seq_set_data(e->c_c, buf.data(), size, 0);
    }

    // The first token comes from the prefill context even in a hybrid engine: the copied sequence
    // state carries no logits, so gctx has none to sample until its first decode.
    llama_token id = llama_sampler_sample(e->s, pctx, -1);
    std::string out;
    if (maxTok < 1) return out;

    char piece[256];
    for (int i = 0; i < maxTok; ++i) {
        if (llama_vocab_is_eog(e->v, id)) break;
        // Special tokens are rendered as text too. A result below 1 adds nothing to the output,
        // yet the token is still decoded, so positions stay contiguous.
        const int32_t L = llama_token_to_piece(e->v, id, piece, sizeof(piece), 0, true);
        if (L >= 1) out.append(piece, static_cast<size_t>(L));

        llama_token tok = id;
        // The prompt holds positions 0 to n - 1, so after 12 prompt tokens the first generated one
        // goes to 12, the next to 13.
        llama_pos pos = n + i;
        int32_t n_seq = 1;
        llama_seq_id seq = 0;
        llama_seq_id * seqs = &seq;
        int8_t want = 1;
        // The batch only points at the locals above, so there is nothing to free. The null third
        // field, the embeddings, marks it as token input.
        llama_batch b = {1, &tok, nullptr, &pos, &n_seq, &seqs, &want};
        if (llama_decode(gctx, b) != 0) break;
        id = llama_sampler_sample(e->s, gctx, -1);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Embedding input.

int decode_embd_batch(YdEngine * e, const float * embd, int T, float * out_hidden) {
    // Embeddings stay on the prefill context for the whole sequence, with no hand-over to the CPU
    // copy; decodeEmbed reads its logits from this same context.
    llama_context * ctx = prefill_ctx(e);
    if (!yd_batch_fits(ctx, T)) {
        std::fprintf(stderr, "ydrela-engine: bloc de %d embeddings refusé (batch %u, contexte %u)\n", T,
                     llama_n_batch(ctx), llama_n_ctx(ctx));
        return -1;
    }
    // Without this the context need not keep the hidden state that llama_get_embeddings_ith reads
    // below.
    llama_set_embeddings(ctx, true);

    const llama_model * model = engine_model(e);
    const int n_embd = llama_model_n_embd(model);
    const int rt = llama_model_rope_type(model);
    // Masking out 32 turns 40 into 8, so types 8 and 40 both give four planes and other types give
    // one.
    const int npe = (rt & ~32) == 8 ? 4 : 1;  // M-RoPE and interleaved M-RoPE take four planes

    // Positions are laid out plane by plane, not token by token. With T = 3 and pos_embd = 10, the
    // first three planes each hold 10, 11, 12 and the fourth holds zeros.
    std::vector<llama_pos> pos(static_cast<size_t>(npe) * T);
    for (int i = 0; i < T; ++i) {
        const llama_pos p = e->pos_embd + i;
        if (npe == 1) {
            pos[i] = p;
        } else {
            pos[i] = p;
            pos[T + i] = p;
            pos[2 * T + i] = p;
            pos[3 * T + i] = 0;
        }
    }
    std::vector<int32_t> n_seq(T, 1);
    llama_seq_id seq0 = 0;
    std::vector<llama_seq_id *> seqs(T, &seq0);
    std::vector<int8_t> want(T, 0);
    // Output is requested for the last vector alone, which is the one index -1 finds below.
    want[T - 1] = 1;

    llama_batch b = {T, nullptr, const_cast<float *>(embd), pos.data(), n_seq.data(), seqs.data(), want.data()};
    if (llama_decode(ctx, b) != 0) return -1;
    // Advanced only once the decode has succeeded, so a failed one does not shift later positions.
    // A missing hidden state (-2) is found after this, when the T positions are already used.
    e->pos_embd += T;

    const float * hidden = llama_get_embeddings_ith(ctx, -1);
    if (!hidden) return -2;
    if (out_hidden) std::memcpy(out_hidden, hidden, sizeof(float) * n_embd);
    return 0;
}

// The -1 for a null array matches no expected size, so the callers' length checks reject null as
// well.
jsize array_length(JNIEnv * env, jfloatArray a) { return a ? env->GetArrayLength(a) : -1; }

}  // namespace

// -------------------------------------------------------------------------------------------------
// JNI entry points.

extern "C" {

// Builds one of three layouts: a hybrid model prefills on the accelerator and generates on a CPU
// copy, another model uses one accelerator context, and without a usable accelerator one CPU
// context does everything. Returns a handle, or 0 on failure.
JNIEXPORT jlong JNICALL Java_com_ydrela_llm_EngineJni_load(JNIEnv * env, jobject, jstring jpath, jint nctx) {
    const YdJStr jp(env, jpath, YdJStrUse::path, "EngineJni.load");
    if (jp.refused()) return 0;
    const std::string & path = jp.str();
    // Read before llama_backend_init because the HMX setting depends on the architecture and must
    // be in the environment by then.
    const std::string arch = read_arch(path);
    const bool hybrid = is_hybrid(arch);

    // The Hexagon backend reads these when it initialises.
    if (!hybrid) setenv("GGML_HEXAGON_USE_HMX", "0", 1);
    setenv("GGML_HEXAGON_GDN_PREFILL", "1", 1);
    llama_backend_init();

    YdEngine e;
    ggml_backend_dev_t htp = find_htp();
    const char * line = nullptr;
    if (htp) {
        e.m_h = load_copy(path, htp);
        if (e.m_h && hybrid) {
            e.c_h = make_ctx(e.m_h, nctx, 8, LLAMA_FLASH_ATTN_TYPE_ENABLED);
            if (!e.c_h) {
                release(e);
                return 0;
            }
            e.m_c = load_copy(path, nullptr);
            // A CPU copy that fails to load is tolerated, since generation_ctx then falls back to
            // c_h. A copy that loads but gets no context ends the whole load.
            if (e.m_c) {
                e.c_c = make_ctx(e.m_c, nctx, 4, LLAMA_FLASH_ATTN_TYPE_ENABLED);
                if (!e.c_c) {
                    release(e);
                    return 0;
                }
            }
            line = "ydrela-engine: HYBRIDE GDN (%s) -> option C, prefill HTP+HMX / decode CPU\n";
        } else if (e.m_h) {
            e.c_h = make_ctx(e.m_h, nctx, 4, LLAMA_FLASH_ATTN_TYPE_ENABLED);
            if (!e.c_h) {
                release(e);
                return 0;
            }
            line = "ydrela-engine: DENSE (%s) -> HTP contexte-unique, matmul HVX (HMX off)\n";
        }
    }
    // Reached when there is no HTP0 device or the model did not load on it. A refused accelerator
    // context does not lead here: those branches have already returned 0.
    if (!e.m_h) {
        e.m_c = load_copy(path, nullptr);
        if (!e.m_c) return 0;
        e.c_c = make_ctx(e.m_c, nctx, 4, LLAMA_FLASH_ATTN_TYPE_ENABLED);
        if (!e.c_c) {
            release(e);
            return 0;
        }
        line = "ydrela-engine: CPU pur (%s, pas de HTP)\n";
    }

    e.v = llama_model_get_vocab(e.m_h ? e.m_h : e.m_c);
    e.s = llama_sampler_init_greedy();
    YdEngine * rec = e.s ? new (std::nothrow) YdEngine(e) : nullptr;
    const jlong h = yd_handle_add(YdKind::llm_engine, rec);
    if (!h) {
        // rec holds copies of the same pointers as e, so the llama.cpp objects are released once,
        // through e, and rec is only deleted.
        release(e);
        delete rec;
        return 0;
    }
    // Each path that gets here has set line to a format with exactly one %s, which takes the
    // architecture.
    std::fprintf(stderr, line, arch.c_str());
    return h;
}

JNIEXPORT void JNICALL Java_com_ydrela_llm_EngineJni_free(JNIEnv *, jobject, jlong h) {
    yd_handle_free(YdKind::llm_engine, h, "EngineJni.free", [](void * rec) {
        YdEngine * e = static_cast<YdEngine *>(rec);
        release(*e);
        delete e;
    });
}

JNIEXPORT jint JNICALL Java_com_ydrela_llm_EngineJni_nEmbd(JNIEnv *, jobject, jlong h) {
    YdCall call(YdKind::llm_engine, h, "EngineJni.nEmbd");
    return call ? llama_model_n_embd(engine_model(call.get<YdEngine>())) : 0;
}

JNIEXPORT jint JNICALL Java_com_ydrela_llm_EngineJni_nVocab(JNIEnv *, jobject, jlong h) {
    YdCall call(YdKind::llm_engine, h, "EngineJni.nVocab");
    return call ? llama_vocab_n_tokens(call.get<YdEngine>()->v) : 0;
}

JNIEXPORT void JNICALL Java_com_ydrela_llm_EngineJni_reset(JNIEnv *, jobject, jlong h) {
    YdCall call(YdKind::llm_engine, h, "EngineJni.reset");
    YdEngine * e = call.get<YdEngine>();
    if (!e) return;
    // Empties the caches but leaves pos_embd alone; resetEmbeds also restarts the embedding
    // positions.
    if (e->c_h) llama_memory_clear(llama_get_memory(e->c_h), true);
    if (e->c_c) llama_memory_clear(llama_get_memory(e->c_c), true);
}

JNIEXPORT jstring JNICALL Java_com_ydrela_llm_EngineJni_generate(JNIEnv * env, jobject, jlong h, jstring sys,
                                                                 jstring usr, jint maxTok) {
    // The assistant turn opens with an empty, already closed think block, so generation begins
    // after it.
    const std::string prompt = "<|im_start|>system\n" + jstr(env, sys) + "<|im_end|>\n<|im_start|>user\n" +
                               jstr(env, usr) + "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
    std::string out;
    // The call object lives only for this statement, so the result is converted to a Java string
    // after it is gone. A handle it does not accept leaves the text empty.
    if (YdCall call{YdKind::llm_engine, h, "EngineJni.generate"}) out = ydengine_run(call.get<YdEngine>(), prompt, maxTok);
    return new_jstring(env, out);
}

JNIEXPORT jstring JNICALL Java_com_ydrela_llm_EngineJni_generateRaw(JNIEnv * env, jobject, jlong h, jstring prompt,
                                                                    jint maxTok) {
    const std::string text = jstr(env, prompt);
    std::string out;
    if (YdCall call{YdKind::llm_engine, h, "EngineJni.generateRaw"}) out = ydengine_run(call.get<YdEngine>(), text, maxTok);
    return new_jstring(env, out);
}

JNIEXPORT void JNICALL Java_com_ydrela_llm_EngineJni_resetEmbeds(JNIEnv *, jobject, jlong h) {
    YdCall call(YdKind::llm_engine, h, "EngineJni.resetEmbeds");
    YdEngine * e = call.get<YdEngine>();
    if (!e) return;
    if (e->c_h) llama_memory_clear(llama_get_memory(e->c_h), true);
    if (e->c_c) llama_memory_clear(llama_get_memory(e->c_c), true);
    // Positions and caches restart together, because the next embedding at position 0 needs an
    // empty cache.
    e->pos_embd = 0;
}

JNIEXPORT jint JNICALL Java_com_ydrela_llm_EngineJni_prefillEmbeds(JNIEnv * env, jobject, jlong h,
                                                                   jfloatArray embd_flat, jint T,
                                                                   jfloatArray out_hidden) {
    YdCall call(YdKind::llm_engine, h, "EngineJni.prefillEmbeds");
    YdEngine * e = call.get<YdEngine>();
    if (!e) return YD_EMBD_NO_ENGINE;
    if (T < 1) return YD_EMBD_BAD_T;
    const int n_embd = llama_model_n_embd(engine_model(e));
    // Widened before multiplying: T = 3000000 with 1024 dimensions needs 3072000000 floats, which
    // does not fit in int32.
    if (static_cast<int64_t>(array_length(env, embd_flat)) != static_cast<int64_t>(T) * n_embd) {
        return YD_EMBD_BAD_INPUT;
    }
    if (array_length(env, out_hidden) != n_embd) return YD_EMBD_BAD_OUT1;

    jfloat * elems = env->GetFloatArrayElements(embd_flat, nullptr);
    if (!elems) return YD_EMBD_BAD_INPUT;
    std::vector<float> hidden(static_cast<size_t>(n_embd), 0.0f);
    const int status = decode_embd_batch(e, elems, T, hidden.data());
    // JNI_ABORT releases the elements without copying them back, as the input was only read.
    env->ReleaseFloatArrayElements(embd_flat, elems, JNI_ABORT);
    if (status == 0) env->SetFloatArrayRegion(out_hidden, 0, n_embd, hidden.data());
    return status;
}

JNIEXPORT jint JNICALL Java_com_ydrela_llm_EngineJni_decodeEmbed(JNIEnv * env, jobject, jlong h, jfloatArray embd,
                                                                 jfloatArray out_logits, jfloatArray out_hidden) {
    YdCall call(YdKind::llm_engine, h, "EngineJni.decodeEmbed");
    YdEngine * e = call.get<YdEngine>();
    if (!e) return YD_EMBD_NO_ENGINE;
    const int n_embd = llama_model_n_embd(engine_model(e));
    const int n_vocab = llama_vocab_n_tokens(e->v);
    // All sizes are checked before the decode, so a wrong array cannot use up a position.
    if (array_length(env, embd) != n_embd) return YD_EMBD_BAD_INPUT;
    if (array_length(env, out_logits) != n_vocab) return YD_EMBD_BAD_OUT1;
    if (array_length(env, out_hidden) != n_embd) return YD_EMBD_BAD_OUT2;

    jfloat * elems = env->GetFloatArrayElements(embd, nullptr);
    if (!elems) return YD_EMBD_BAD_INPUT;
    std::vector<float> hidden(static_cast<size_t>(n_embd), 0.0f);
    const int status = decode_embd_batch(e, elems, 1, hidden.data());
    env->ReleaseFloatArrayElements(embd, elems, JNI_ABORT);
    if (status != 0) return status;

    const float * logits = llama_get_logits_ith(prefill_ctx(e), -1);
    if (!logits) return YD_EMBD_NO_LOGITS;
    // Both arrays are filled only once both results exist. When the logits are missing neither is
    // touched, though the position has already advanced by one.
    env->SetFloatArrayRegion(out_logits, 0, n_vocab, logits);
    env->SetFloatArrayRegion(out_hidden, 0, n_embd, hidden.data());
    return 0;
}

}  // extern "C"
