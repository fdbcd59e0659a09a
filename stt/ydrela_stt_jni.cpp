// JNI face of com.ydrela.stt.SttJni: engine and detector handles, one text line per transcription.
#include <jni.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "stt_engine.h"
#include "yd_handles.h"
#include "yd_jstr.h"
#include "yd_utf8.h"

namespace {

// Joins the result with '|' in a fixed order that the receiver must split by position: code, text,
// four timings in milliseconds, token count, real-time factor. For example
// "0|bonjour|12|340|210|562|7|0.25". The float goes out with the stream's default six significant
// digits, so a zero factor prints as "0".
std::string transcription_line(const SttTranscribeResult& r) {
    std::ostringstream os;
    os << r.code << '|' << r.text << '|' << r.mel_ms << '|' << r.enc_ms << '|' << r.dec_ms << '|' << r.total_ms
       << '|' << r.n_tokens << '|' << r.rtf;
    return os.str();
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_com_ydrela_stt_SttJni_nativeLoad(JNIEnv* env, jclass, jstring modelDir, jboolean useHtp,
                                                              jint nThreads, jint maxTokens) {
    SttEngine* e = nullptr;
    {
        // The inner block bounds the life of the path string: cfg.model_dir only borrows it, and
        // the engine reads it only during the load.
        const YdJStr dir(env, modelDir, YdJStrUse::path, "SttJni.nativeLoad");
        if (dir.refused()) return 0;
        SttEngineLoadCfg cfg;
        cfg.model_dir = dir.c_str();
        cfg.use_htp = useHtp == 1;
        cfg.n_threads = nThreads;
        // Zero or a negative count selects 200, so -5 and 0 both load with 200.
        cfg.max_tokens = maxTokens > 0 ? maxTokens : 200;
        e = stt_engine_load(cfg);
    }
    const jlong h = yd_handle_add(YdKind::stt_engine, e);
    // An engine that got no handle would be unreachable from Java, so it is freed here and the
    // caller receives 0.
    if (e && !h) stt_engine_free(e);
    return h;
}

JNIEXPORT jstring JNICALL Java_com_ydrela_stt_SttJni_nativeTranscribe(JNIEnv* env, jclass, jlong handle,
                                                                      jshortArray pcm, jint sampleRate,
                                                                      jstring language, jboolean forceTranscribe) {
    YdCall call(YdKind::stt_engine, handle, "SttJni.nativeTranscribe");
    if (!call) return env->NewStringUTF("-1|||||||0|0.0");
    // A null array answers as an empty one.
    const jsize n = pcm != nullptr ? env->GetArrayLength(pcm) : 0;
    if (n <= 0) return env->NewStringUTF("-2|||||||0|0.0");
    jshort* samples = env->GetShortArrayElements(pcm, nullptr);
    if (samples == nullptr) return env->NewStringUTF("-2|||||||0|0.0");  // out of memory: nothing to read
    // Must stay in scope until the transcription returns, because cfg.language points into it.
    const YdJStr lang(env, language, YdJStrUse::text, "SttJni.nativeTranscribe");
    SttTranscribeCfg cfg;
    cfg.pcm = reinterpret_cast<const int16_t*>(samples);
    cfg.n_samples = n;
    cfg.sample_rate = sampleRate;
    // A null language becomes "fr", while "auto" passes through unchanged.
    cfg.language = language != nullptr ? lang.c_str() : "fr";
    cfg.force_transcribe = forceTranscribe == 1;
    cfg.spare_flag = false;
    SttTranscribeResult r = stt_engine_transcribe(call.get<SttEngine>(), cfg);
    // The samples are only read, so JNI_ABORT frees the buffer without copying it back. The result
    // owns its text and needs nothing from that buffer.
    env->ReleaseShortArrayElements(pcm, samples, JNI_ABORT);
    // NewStringUTF expects modified UTF-8, where a character above U+FFFF takes six bytes as a
    // surrogate pair instead of four.
    return env->NewStringUTF(yd_utf8_to_modified(transcription_line(r)).c_str());
}

JNIEXPORT void JNICALL Java_com_ydrela_stt_SttJni_nativeFree(JNIEnv*, jclass, jlong handle) {
    // The record comes back as void*, so the kind and the cast must both match what nativeLoad
    // registered.
    yd_handle_free(YdKind::stt_engine, handle, "SttJni.nativeFree",
                   [](void* rec) { stt_engine_free(static_cast<SttEngine*>(rec)); });
}

JNIEXPORT jlong JNICALL Java_com_ydrela_stt_SttJni_nativeVadNew(JNIEnv*, jclass, jint sampleRate, jint frameLen,
                                                                jint threshold, jint minSpeechFrames,
                                                                jint hangoverFrames) {
    SttVadState* st = stt_vad_new(sampleRate, frameLen, threshold, minSpeechFrames, hangoverFrames);
    const jlong h = yd_handle_add(YdKind::stt_vad, st);
    // Same ownership rule as in nativeLoad: without a handle, the detector is released at once.
    if (st && !h) stt_vad_free(st);
    return h;
}

// Feeds the whole array in one push, then reports the state left after it: 2 end of speech, 1
// speech, 0 neither. Negative answers mean no detector (-1) or no samples (-2).
JNIEXPORT jint JNICALL Java_com_ydrela_stt_SttJni_nativeVadPush(JNIEnv* env, jclass, jlong handle, jshortArray pcm) {
    YdCall call(YdKind::stt_vad, handle, "SttJni.nativeVadPush");
    if (!call) return -1;
    const jsize n = pcm != nullptr ? env->GetArrayLength(pcm) : 0;
    if (n < 1) return -2;
    jshort* samples = env->GetShortArrayElements(pcm, nullptr);
    if (samples == nullptr) return -2;
    SttVadState* st = call.get<SttVadState>();
    stt_vad_push(st, reinterpret_cast<const int16_t*>(samples), n);
    env->ReleaseShortArrayElements(pcm, samples, JNI_ABORT);
    // Tested before the speech flag, so 2 wins if both are set.
    if (stt_vad_is_end_of_speech(st)) return 2;
    return stt_vad_is_speech(st) ? 1 : 0;
}

JNIEXPORT void JNICALL Java_com_ydrela_stt_SttJni_nativeVadReset(JNIEnv*, jclass, jlong handle) {
    YdCall call(YdKind::stt_vad, handle, "SttJni.nativeVadReset");
    // A handle that does not resolve is ignored, and Java gets no sign of it.
    if (call) stt_vad_reset(call.get<SttVadState>());
}

JNIEXPORT void JNICALL Java_com_ydrela_stt_SttJni_nativeVadFree(JNIEnv*, jclass, jlong handle) {
    yd_handle_free(YdKind::stt_vad, handle, "SttJni.nativeVadFree",
                   [](void* rec) { stt_vad_free(static_cast<SttVadState*>(rec)); });
}

}  // extern "C"
