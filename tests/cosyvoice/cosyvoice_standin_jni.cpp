// Reaches the CosyVoice stand-in's observation API and the process environment from JUnit.
#include <jni.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cosyvoice_standin.h"
#include "ydrela_cosyvoice_jni.h"
#include "yd_jstr.h"

extern "C" {

JNIEXPORT void JNICALL Java_com_ydrela_tts_CosyVoiceStandIn_reset(JNIEnv*, jclass) {
    cosyvoice_standin_reset();
}

JNIEXPORT jstring JNICALL Java_com_ydrela_tts_CosyVoiceStandIn_log(JNIEnv* env, jclass) {
    // The call without a buffer only asks for the length; the extra byte holds the terminating
    // NUL, so an empty log still gets a one-byte buffer.
    std::vector<char> buf(cosyvoice_standin_log(nullptr, 0) + 1);
    cosyvoice_standin_log(buf.data(), buf.size());
    return env->NewStringUTF(yd_utf8_to_modified(buf.data()).c_str());  // the log holds what the library got: UTF-8
}

JNIEXPORT jint JNICALL Java_com_ydrela_tts_CosyVoiceStandIn_live(JNIEnv* env, jclass, jstring kind) {
    return cosyvoice_standin_live(YdJStr(env, kind, YdJStrUse::text, "standin").str().c_str());
}

JNIEXPORT jstring JNICALL Java_com_ydrela_tts_CosyVoiceStandIn_switchAtInit(JNIEnv* env, jclass, jstring name) {
    char buf[256];
    if (!cosyvoice_standin_switch_at_init(YdJStr(env, name, YdJStrUse::text, "standin").str().c_str(), buf, sizeof buf)) return nullptr;
    return env->NewStringUTF(buf);
}

JNIEXPORT jfloat JNICALL Java_com_ydrela_tts_CosyVoiceStandIn_lastSpeed(JNIEnv*, jclass) {
    return cosyvoice_standin_last_speed();
}

JNIEXPORT jboolean JNICALL Java_com_ydrela_tts_CosyVoiceStandIn_failNext(JNIEnv* env, jclass, jstring call) {
    return cosyvoice_standin_fail_next(YdJStr(env, call, YdJStrUse::text, "standin").str().c_str()) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jstring JNICALL Java_com_ydrela_tts_CosyVoiceStandIn_getenv(JNIEnv* env, jclass, jstring name) {
    const char* v = std::getenv(YdJStr(env, name, YdJStrUse::text, "standin").str().c_str());
    return v ? env->NewStringUTF(v) : nullptr;
}

JNIEXPORT void JNICALL Java_com_ydrela_tts_CosyVoiceStandIn_setenv(JNIEnv* env, jclass, jstring name, jstring value) {
    // Copied into its own string because the YdJStr is a temporary that dies with this statement,
    // while both branches below need the name.
    const std::string n = YdJStr(env, name, YdJStrUse::text, "standin").str();
    // A Java null removes the variable, which getenv above then reports as null, distinct from an
    // empty value.
    if (value)
        setenv(n.c_str(), YdJStr(env, value, YdJStrUse::text, "standin").str().c_str(), 1);
    else
        unsetenv(n.c_str());
}

}  // extern "C"
