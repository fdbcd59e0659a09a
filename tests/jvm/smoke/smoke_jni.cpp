/*
 * Two JNI functions, an int sum and a string echo, that answer without any native state.
 */
#include <jni.h>

extern "C" JNIEXPORT jint JNICALL Java_com_ydrela_testing_Smoke_nativeAdd(JNIEnv*, jclass, jint a, jint b) {
    return a + b;
}

extern "C" JNIEXPORT jstring JNICALL Java_com_ydrela_testing_Smoke_nativeEcho(JNIEnv* env, jclass, jstring s) {
    if (!s) return env->NewStringUTF("");
    const char* c = env->GetStringUTFChars(s, nullptr);
    // Null means the VM has an exception pending.
    if (!c) return nullptr;
    jstring r = env->NewStringUTF(c);
    env->ReleaseStringUTFChars(s, c);
    return r;
}
