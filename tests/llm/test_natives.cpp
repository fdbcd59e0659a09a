// Test-only natives of com.ydrela.llm.LlmTestNatives: the "HTP0" stand-in and the process
// environment (System.getenv is a snapshot taken when the VM started).
#include <jni.h>

#include <cstdlib>
#include <string>

#include "ggml-backend.h"

namespace {
// Stays null until loadHtp succeeds. Nothing in this file unloads or clears it, so later calls
// share one registration.
ggml_backend_reg_t g_htp = nullptr;

// Copies the text before releasing the JNI buffer, whose pointer is invalid afterwards. A null
// string, or a failed borrow, comes back as "".
std::string chars(JNIEnv * env, jstring s) {
    if (!s) return std::string();
    const char * c = env->GetStringUTFChars(s, nullptr);
    if (!c) return std::string();
    std::string out(c);
    env->ReleaseStringUTFChars(s, c);
    return out;
}
}  // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_ydrela_llm_LlmTestNatives_loadHtp(JNIEnv * env, jclass, jstring path) {
    // Once a load has succeeded, later calls ignore path and return true; after a failure the next
    // call tries again.
    if (!g_htp) g_htp = ggml_backend_load(chars(env, path).c_str());
    return g_htp ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jlong JNICALL Java_com_ydrela_llm_LlmTestNatives_htpComputes(JNIEnv *, jclass) {
    // -1 means no library or no such symbol, so it stays distinct from a count of 0.
    if (!g_htp) return -1;
    auto fn = reinterpret_cast<long (*)()>(ggml_backend_reg_get_proc_address(g_htp, "ydrela_htp_compute_count"));
    return fn ? fn() : -1;
}

JNIEXPORT jstring JNICALL Java_com_ydrela_llm_LlmTestNatives_getenv(JNIEnv * env, jclass, jstring name) {
    const char * v = std::getenv(chars(env, name).c_str());
    // An unset variable gives null, a variable set to nothing gives "".
    return v ? env->NewStringUTF(v) : nullptr;
}

JNIEXPORT void JNICALL Java_com_ydrela_llm_LlmTestNatives_setenv(JNIEnv * env, jclass, jstring name, jstring value) {
    setenv(chars(env, name).c_str(), chars(env, value).c_str(), 1);
}

}  // extern "C"
