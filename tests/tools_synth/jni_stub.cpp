// Stand-in for libydrela_tts in the harness tests: records on standard output what each JNI entry
// point received through the mock environment and answers from fixed tables.
//   talker path "zero" -> handle 0; a text containing "Bonsoir" -> status -3 (when the output path
//   contains "fail2").
#include <jni.h>

#include <cstdio>
#include <cstring>

namespace {
struct AtExit {
    ~AtExit() { printf("stub: static destructor\n"); fflush(stdout); }
} g_at_exit;
}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_com_ydrela_tts_TtsJni_nativeLoad(JNIEnv* env, jclass cls, jstring talker, jstring vocab,
                                                              jstring dir, jboolean use_htp, jint n_threads,
                                                              jboolean cp_cache) {
    const char* t = env->GetStringUTFChars(talker, nullptr);
    const char* v = env->GetStringUTFChars(vocab, nullptr);
    const char* d = env->GetStringUTFChars(dir, nullptr);
    printf("load talker=%s vocab=%s dir=%s htp=%d threads=%d cache=%d cls=%p\n", t, v, d, use_htp, n_threads,
           cp_cache, (void*)cls);
    const jlong h = strcmp(t, "zero") == 0 ? 0 : 0x1234;
    env->ReleaseStringUTFChars(talker, t);
    env->ReleaseStringUTFChars(vocab, v);
    env->ReleaseStringUTFChars(dir, d);
    return h;
}

JNIEXPORT jintArray JNICALL Java_com_ydrela_tts_TtsJni_nativeSynthesize(
    JNIEnv* env, jclass, jlong handle, jstring text, jstring out_wav, jint max_frames, jint seed, jint cp_top_k,
    jint talker_top_k, jfloat cp_temperature, jfloat cp_top_p, jfloat cp_repetition_penalty,
    jfloat talker_temperature, jfloat talker_top_p, jfloat talker_repetition_penalty) {
    const char* t = env->GetStringUTFChars(text, nullptr);
    const char* o = env->GetStringUTFChars(out_wav, nullptr);
    // %a: the exact single-precision values the harness passed
    printf("synth handle=%llx text=%s out=%s frames=%d seed=%d topk=%d,%d cp=%a,%a,%a talker=%a,%a,%a\n",
           (unsigned long long)handle, t, o, max_frames, seed, cp_top_k, talker_top_k, (double)cp_temperature,
           (double)cp_top_p, (double)cp_repetition_penalty, (double)talker_temperature, (double)talker_top_p,
           (double)talker_repetition_penalty);
    const bool fail = strstr(o, "fail2") && strstr(t, "Bonsoir");
    const jint vals[7] = {fail ? -3 : 0, 11, 1001, 102, 203, 304, 405};
    env->ReleaseStringUTFChars(text, t);
    env->ReleaseStringUTFChars(out_wav, o);
    jintArray a = env->NewIntArray(7);
    env->SetIntArrayRegion(a, 0, 7, vals);
    return a;
}

JNIEXPORT void JNICALL Java_com_ydrela_tts_TtsJni_nativeFree(JNIEnv*, jclass, jlong handle) {
    printf("free handle=%llx\n", (unsigned long long)handle);
}
}
