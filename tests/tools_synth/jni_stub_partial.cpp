// Exports only two of the three entry points the harness binds.
#include <jni.h>

extern "C" {
JNIEXPORT jlong JNICALL Java_com_ydrela_tts_TtsJni_nativeLoad(JNIEnv*, jclass, jstring, jstring, jstring, jboolean,
                                                              jint, jboolean) {
    return 0;
}
JNIEXPORT void JNICALL Java_com_ydrela_tts_TtsJni_nativeFree(JNIEnv*, jclass, jlong) {}
}
