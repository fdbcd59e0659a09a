// Test-only window on an engine record behind a handle, for the JVM tests of SttJni.
#include <jni.h>

#include "stt_engine.h"

extern "C" {

JNIEXPORT jint JNICALL Java_com_ydrela_stt_SttProbe_maxTokens(JNIEnv*, jclass, jlong handle) {
    return reinterpret_cast<SttEngine*>(handle)->cfg.max_tokens;
}

JNIEXPORT jint JNICALL Java_com_ydrela_stt_SttProbe_nThreads(JNIEnv*, jclass, jlong handle) {
    return reinterpret_cast<SttEngine*>(handle)->cfg.n_threads;
}

}  // extern "C"
