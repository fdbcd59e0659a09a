// JNI face of com.ydrela.tts.TtsJni: engine handles as jlong, one voice x-vector per handle.
#include <jni.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tts_engine.h"
#include "yd_env.h"
#include "yd_handles.h"
#include "yd_jstr.h"

namespace {

// Held just for the map access, never while encoding a voice or synthesizing, so a long request on
// one handle does not block voice changes on another.
std::mutex g_voice_mtx;
// Keyed by engine handle. A handle without an entry synthesizes with no voice override.
std::map<uint64_t, std::vector<float>> g_voice_xvec;

// Truncates toward zero: 1.2349 s becomes 1234 ms.
int32_t to_ms(double s) { return (int32_t)(s * 1000.0); }

}  // namespace

extern "C" {

// Returns the new engine's handle, or 0 when a path is refused or no handle was made.
JNIEXPORT jlong JNICALL Java_com_ydrela_tts_TtsJni_nativeLoad(JNIEnv* env, jclass, jstring talker, jstring vocab,
                                                              jstring dir, jboolean use_htp, jint n_threads,
                                                              jboolean cp_cache) {
    if (const char* log = yd_env_str("YDTTS_STDERR_LOG")) {
        // A failed freopen would close stderr for good: when the log cannot be opened the
        // diagnostics stay where they were.
        if (FILE* probe = std::fopen(log, "a")) {
            std::fclose(probe);
            // Mode "w" empties the log on each load, while the probe's "a" leaves its content
            // alone. Without buffering, a message reaches the file even if the process dies right
            // after it.
            if (std::freopen(log, "w", stderr)) setvbuf(stderr, nullptr, _IONBF, 0);
        }
    }
    const YdJStr t(env, talker, YdJStrUse::path, "TtsJni.nativeLoad");
    const YdJStr v(env, vocab, YdJStrUse::path, "TtsJni.nativeLoad");
    const YdJStr d(env, dir, YdJStrUse::path, "TtsJni.nativeLoad");
    // Stops before anything is loaded, so there is nothing to release here.
    if (t.refused() || v.refused() || d.refused()) return 0;
    TtsEngineLoadCfg cfg;
    cfg.talker_gguf = t.c_str();
    cfg.vocab_gguf = v.c_str();
    cfg.dump_dir = d.c_str();
    cfg.use_htp = use_htp == 1;
    cfg.n_threads = n_threads;  // the load bounds it
    cfg.cp_cache = cp_cache == 1;
    // cfg only borrows pointers into these strings and the ones above, so they must all live until
    // tts_engine_load returns. The fallback is needed because a std::string cannot be built from
    // null.
    const std::string base = d.c_str() ? d.c_str() : "";
    const std::string spk = base + "/speaker_encoder.gguf", mel = base + "/mel_basis_qwen3tts.bin";
    // Opening the file is just a test that it can be read. If this file or the mel basis is
    // absent, its field stays null, the engine loads without a speaker encoder, and
    // nativeSetVoiceWav later returns false.
    if (FILE* f = std::fopen(spk.c_str(), "rb")) {
        std::fclose(f);
        cfg.speaker_encoder_gguf = spk.c_str();
    }
    if (FILE* f = std::fopen(mel.c_str(), "rb")) {
        std::fclose(f);
        cfg.mel_basis_path = mel.c_str();
    }
    TtsEngine* e = tts_engine_load(cfg);
    const jlong h = yd_handle_add(YdKind::tts_engine, e);
    // Without a handle nothing could reach this engine again, so it is freed here and Java gets 0.
    if (e && !h) tts_engine_free(e);
    return h;
}

// Returns seven ints: status, frame count, then total, prefill, talker, code predictor and decoder
// times in milliseconds. A negative status can still come with frames, as when the loop stops
// early and writes what it has.
JNIEXPORT jintArray JNICALL Java_com_ydrela_tts_TtsJni_nativeSynthesize(
    JNIEnv* env, jclass, jlong handle, jstring text, jstring out_wav, jint max_frames, jint seed, jint cp_top_k,
    jint talker_top_k, jfloat cp_temperature, jfloat cp_top_p, jfloat cp_repetition_penalty,
    jfloat talker_temperature, jfloat talker_top_p, jfloat talker_repetition_penalty) {
    const YdJStr txt(env, text, YdJStrUse::text, "TtsJni.nativeSynthesize");
    const YdJStr out(env, out_wav, YdJStrUse::path, "TtsJni.nativeSynthesize");
    TtsSynthesizeCfg cfg;
    cfg.text = txt.c_str();
    cfg.out_wav = out.c_str();
    cfg.max_frames = max_frames;
    cfg.seed = seed;
    cfg.cp_top_k = cp_top_k;
    cfg.talker_top_k = talker_top_k;
    cfg.cp_temperature = cp_temperature;
    cfg.cp_top_p = cp_top_p;
    cfg.cp_repetition_penalty = cp_repetition_penalty;
    cfg.talker_temperature = talker_temperature;
    cfg.talker_top_p = talker_top_p;
    cfg.talker_repetition_penalty = talker_repetition_penalty;
    cfg.xvector_override = nullptr;
    cfg.xvector_len = 0;

    // The status -100 lies outside the engine's own codes (0 to -12), so it tells Java that the
    // handle was not accepted and no synthesis ran.
    jint values[7] = {-100, 0, 0, 0, 0, 0, 0};
    if (YdCall call{YdKind::tts_engine, handle, "TtsJni.nativeSynthesize"}) {
        // The request works on its own copy: a concurrent voice change cannot reach it.
        std::vector<float> voice;
        {
            std::lock_guard<std::mutex> lock(g_voice_mtx);
            auto it = g_voice_xvec.find((uint64_t)handle);
            if (it != g_voice_xvec.end()) voice = it->second;
        }
        // cfg points into voice, which is therefore declared outside the lock's block and lives
        // until synthesis ends.
        if (!voice.empty()) {
            cfg.xvector_override = voice.data();
            cfg.xvector_len = (int32_t)voice.size();
        }
        // a refused output path reaches the engine as null: its bad-argument status
        const TtsSynthesizeResult r = tts_engine_synthesize(call.get<TtsEngine>(), cfg);
        values[0] = r.status;
        values[1] = r.n_frames;
        values[2] = to_ms(r.total_s);
        values[3] = to_ms(r.prefill_s);
        values[4] = to_ms(r.talker_s);
        values[5] = to_ms(r.cp_s);
        values[6] = to_ms(r.decoder_s);
    }
    jintArray arr = env->NewIntArray(7);
    // A failed NewIntArray leaves a Java exception pending, so return at once without further JNI
    // calls.
    if (!arr) return nullptr;
    env->SetIntArrayRegion(arr, 0, 7, values);
    return arr;
}

// Encodes first and stores afterwards: if encoding fails, the handle keeps its previous voice.
JNIEXPORT jboolean JNICALL Java_com_ydrela_tts_TtsJni_nativeSetVoiceWav(JNIEnv* env, jclass, jlong handle,
                                                                        jstring path) {
    YdCall call(YdKind::tts_engine, handle, "TtsJni.nativeSetVoiceWav");
    if (!call || !path) return JNI_FALSE;
    const YdJStr p(env, path, YdJStrUse::path, "TtsJni.nativeSetVoiceWav");
    if (!p.c_str()) return JNI_FALSE;
    std::vector<float> x = tts_engine_encode_speaker_wav(call.get<TtsEngine>(), p.c_str());
    if (x.empty()) {
        std::fprintf(stderr, "nativeSetVoiceWav: encodage FAIL pour %s\n", p.c_str());
        return JNI_FALSE;
    }
    std::lock_guard<std::mutex> lock(g_voice_mtx);
    // Replaces any earlier voice. Requests that already took their copy finish with the old one.
    g_voice_xvec[(uint64_t)handle] = std::move(x);
    return JNI_TRUE;
}

JNIEXPORT void JNICALL Java_com_ydrela_tts_TtsJni_nativeFree(JNIEnv*, jclass, jlong handle) {
    yd_handle_free(YdKind::tts_engine, handle, "TtsJni.nativeFree", [handle](void* rec) {
        {
            // The inner block drops the lock before tts_engine_free, so tearing down one engine
            // does not hold up voice lookups for others.
            std::lock_guard<std::mutex> lock(g_voice_mtx);
            g_voice_xvec.erase((uint64_t)handle);
        }
        tts_engine_free(static_cast<TtsEngine*>(rec));
    });
}

}  // extern "C"
