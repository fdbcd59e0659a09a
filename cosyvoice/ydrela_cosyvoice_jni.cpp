#include "ydrela_cosyvoice_jni.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "yd_handles.h"
#include "yd_jstr.h"

namespace {

void cv_voice_release(CvVoice* v) {
    if (v->tts_ctx) cosyvoice_tts_context_free(v->tts_ctx);
    if (v->prompt) cosyvoice_prompt_free(v->prompt);
    if (v->prompt_speech) cosyvoice_prompt_speech_free(v->prompt_speech);
    delete v;
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_com_ydrela_tts_CosyVoiceJni_nativeLoad(JNIEnv* env, jclass, jstring model_path, jint nfe) {
    // a null string reads as ""
    const YdJStr path(env, model_path, YdJStrUse::path, "CosyVoiceJni.nativeLoad");
    if (path.refused()) return 0;

    // The library reads its switches while its backend initialises, so they go in first.
    // The count is written whole: "-2147483648" and its 11 characters fit.
    char nfe_text[16];
    std::snprintf(nfe_text, sizeof nfe_text, "%d", nfe > 0 ? static_cast<int>(nfe) : 2);
    setenv("CV_REFLOW", "1", 1);
    setenv("CV_NFE", nfe_text, 1);
    setenv("CV_STREAM", "1", 1);
    setenv("CV_STREAM_CACHE", "1", 1);
    setenv("CV_PROMPT_DET", "1", 1);

    cosyvoice_init_backend_from_path(nullptr);  // a failed backend set-up still leaves the load to decide
    cosyvoice_context_params params;
    std::memset(&params, 0, sizeof params);
    cosyvoice_init_default_context_params(&params);
    cosyvoice_model* m = cosyvoice_load_from_file_with_params(path.str().c_str(), &params);
    const jlong h = yd_handle_add(YdKind::cv_model, m);
    if (m && !h) cosyvoice_free(m);
    return h;
}

JNIEXPORT jlong JNICALL Java_com_ydrela_tts_CosyVoiceJni_nativeLoadVoice(JNIEnv* env, jclass, jlong model,
                                                                         jstring speech_path) {
    // The model is held while the voice is built on it: a concurrent free waits.
    YdCall call(YdKind::cv_model, model, "CosyVoiceJni.nativeLoadVoice");
    if (!call) return 0;
    const YdJStr path(env, speech_path, YdJStrUse::path, "CosyVoiceJni.nativeLoadVoice");
    if (path.refused()) return 0;
    cosyvoice_model* m = call.get<cosyvoice_model>();
    CvVoice* v = new (std::nothrow) CvVoice();
    if (!v) return 0;

    v->prompt_speech = cosyvoice_prompt_speech_load_from_file(path.str().c_str());
    if (!v->prompt_speech) {
        delete v;
        return 0;
    }
    v->prompt = cosyvoice_prompt_init_from_prompt_speech(m, v->prompt_speech);
    if (!v->prompt) {
        cosyvoice_prompt_speech_free(v->prompt_speech);
        delete v;
        return 0;
    }
    v->tts_ctx = cosyvoice_tts_context_new(m, v->prompt);
    if (!v->tts_ctx) {
        cosyvoice_prompt_free(v->prompt);
        cosyvoice_prompt_speech_free(v->prompt_speech);
        delete v;
        return 0;
    }
    cosyvoice_tts_context_set_text_normalization_enabled(v->tts_ctx, false);
    cosyvoice_tts_context_set_split_text_enabled(v->tts_ctx, true);
    const jlong h = yd_handle_add(YdKind::cv_voice, v);
    if (!h) cv_voice_release(v);
    return h;
}

JNIEXPORT jfloatArray JNICALL Java_com_ydrela_tts_CosyVoiceJni_nativeSynthesize(JNIEnv* env, jclass, jlong voice,
                                                                                jstring text, jfloat speed) {
    YdCall call(YdKind::cv_voice, voice, "CosyVoiceJni.nativeSynthesize");
    const CvVoice* v = call.get<CvVoice>();
    if (!v || !v->tts_ctx) return nullptr;
    const YdJStr utf8(env, text, YdJStrUse::text, "CosyVoiceJni.nativeSynthesize");

    cosyvoice_tts_output out;
    std::memset(&out, 0, sizeof out);
    const float rate = speed > 0.0f ? speed : 1.0f;  // NaN fails the comparison too
    if (!cosyvoice_tts_zero_shot(v->tts_ctx, utf8.str().c_str(), &out, rate)) return nullptr;
    // A negative count from the library would only turn into a Java exception here.
    if (!out.samples || out.n_samples <= 0) return nullptr;
    // Unreadable text leaves the VM's exception pending; no array may be made over it.
    if (env->ExceptionCheck()) return nullptr;

    jfloatArray samples = env->NewFloatArray(out.n_samples);
    if (!samples) return nullptr;
    // The buffer stays the library's.
    env->SetFloatArrayRegion(samples, 0, out.n_samples, out.samples);
    return samples;
}

JNIEXPORT void JNICALL Java_com_ydrela_tts_CosyVoiceJni_nativeFreeVoice(JNIEnv*, jclass, jlong voice) {
    yd_handle_free(YdKind::cv_voice, voice, "CosyVoiceJni.nativeFreeVoice",
                   [](void* rec) { cv_voice_release(static_cast<CvVoice*>(rec)); });
}

JNIEXPORT void JNICALL Java_com_ydrela_tts_CosyVoiceJni_nativeFree(JNIEnv*, jclass, jlong model) {
    yd_handle_free(YdKind::cv_model, model, "CosyVoiceJni.nativeFree",
                   [](void* rec) { cosyvoice_free(static_cast<cosyvoice_model*>(rec)); });
}

}  // extern "C"
