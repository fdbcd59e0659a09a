// Language-model bridge: the JNI face of com.ydrela.llm.EngineJni over llama.cpp.
// Delivered as an object file; the application links it into its own native library and the
// JVM binds the exports below by name.
#pragma once

#include <jni.h>

#include <cstdint>

#include "llama.h"

// One loaded engine; its address is the jlong handle.
struct YdEngine {
    llama_model * m_h = nullptr;          // copy on the "HTP0" device (99 layers), NULL under the CPU policy
    llama_context * c_h = nullptr;        // context on m_h
    llama_model * m_c = nullptr;          // CPU copy (0 layers offloaded)
    llama_context * c_c = nullptr;        // context on m_c
    const llama_vocab * v = nullptr;      // vocabulary of the first copy loaded
    llama_sampler * s = nullptr;          // greedy sampler shared by every generation
    int32_t pos_embd = 0;                 // next position of embedding-input decoding
};

// Status codes of the embedding calls beyond the decode results (0, -1, -2).
enum {
    YD_EMBD_BAD_T = -10,        // prefillEmbeds: T below 1
    YD_EMBD_BAD_INPUT = -11,    // input array of the wrong length (or null)
    YD_EMBD_BAD_OUT1 = -12,     // prefillEmbeds: out_hidden, decodeEmbed: out_logits
    YD_EMBD_BAD_OUT2 = -13,     // decodeEmbed: out_hidden
    YD_EMBD_NO_LOGITS = -14,    // decodeEmbed: no logits for the last row
    YD_EMBD_NO_ENGINE = -20,    // handle 0, or not (or no longer) a live engine
};

extern "C" {
JNIEXPORT jlong JNICALL Java_com_ydrela_llm_EngineJni_load(JNIEnv * env, jobject, jstring path, jint nctx);
JNIEXPORT jstring JNICALL Java_com_ydrela_llm_EngineJni_generate(JNIEnv * env, jobject, jlong h, jstring sys,
                                                                 jstring usr, jint maxTok);
JNIEXPORT jstring JNICALL Java_com_ydrela_llm_EngineJni_generateRaw(JNIEnv * env, jobject, jlong h, jstring prompt,
                                                                    jint maxTok);
JNIEXPORT void JNICALL Java_com_ydrela_llm_EngineJni_reset(JNIEnv * env, jobject, jlong h);
JNIEXPORT void JNICALL Java_com_ydrela_llm_EngineJni_free(JNIEnv * env, jobject, jlong h);
JNIEXPORT jint JNICALL Java_com_ydrela_llm_EngineJni_nEmbd(JNIEnv * env, jobject, jlong h);
JNIEXPORT jint JNICALL Java_com_ydrela_llm_EngineJni_nVocab(JNIEnv * env, jobject, jlong h);
JNIEXPORT void JNICALL Java_com_ydrela_llm_EngineJni_resetEmbeds(JNIEnv * env, jobject, jlong h);
JNIEXPORT jint JNICALL Java_com_ydrela_llm_EngineJni_prefillEmbeds(JNIEnv * env, jobject, jlong h,
                                                                   jfloatArray embd_flat, jint T,
                                                                   jfloatArray out_hidden);
JNIEXPORT jint JNICALL Java_com_ydrela_llm_EngineJni_decodeEmbed(JNIEnv * env, jobject, jlong h, jfloatArray embd,
                                                                 jfloatArray out_logits, jfloatArray out_hidden);
}
