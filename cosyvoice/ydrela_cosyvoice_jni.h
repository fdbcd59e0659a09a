// JNI face of the outside CosyVoice library: com.ydrela.tts.CosyVoiceJni.
#pragma once

#include <jni.h>

#include <string>

#include "cosyvoice.h"

// One reference voice, owned by the Java side through its address. Built field by field and
// released newest first; it does not know its model.
struct CvVoice {
    cosyvoice_prompt_speech* prompt_speech = nullptr;
    cosyvoice_prompt* prompt = nullptr;
    cosyvoice_tts_context* tts_ctx = nullptr;
};

extern "C" {
JNIEXPORT jlong JNICALL Java_com_ydrela_tts_CosyVoiceJni_nativeLoad(JNIEnv* env, jclass, jstring model_path, jint nfe);
JNIEXPORT jlong JNICALL Java_com_ydrela_tts_CosyVoiceJni_nativeLoadVoice(JNIEnv* env, jclass, jlong model,
                                                                         jstring speech_path);
JNIEXPORT jfloatArray JNICALL Java_com_ydrela_tts_CosyVoiceJni_nativeSynthesize(JNIEnv* env, jclass, jlong voice,
                                                                                jstring text, jfloat speed);
JNIEXPORT void JNICALL Java_com_ydrela_tts_CosyVoiceJni_nativeFreeVoice(JNIEnv* env, jclass, jlong voice);
JNIEXPORT void JNICALL Java_com_ydrela_tts_CosyVoiceJni_nativeFree(JNIEnv* env, jclass, jlong model);
}
