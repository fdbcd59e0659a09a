// Points the process's standard error (descriptor 2) at a file and back, so that a JVM test can
// read the lines our libraries write during one call.
#include <jni.h>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {
int g_saved = -1;
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_ydrela_testing_NativeStderr_begin(JNIEnv* env, jclass, jstring path) {
    if (g_saved >= 0 || !path) return JNI_FALSE;
    const char* p = env->GetStringUTFChars(path, nullptr);
    if (!p) return JNI_FALSE;
    const int fd = open(p, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    env->ReleaseStringUTFChars(path, p);
    if (fd < 0) return JNI_FALSE;
    std::fflush(stderr);
    g_saved = dup(2);
    const bool ok = g_saved >= 0 && dup2(fd, 2) >= 0;
    close(fd);
    if (!ok && g_saved >= 0) {
        close(g_saved);
        g_saved = -1;
    }
    return ok ? JNI_TRUE : JNI_FALSE;
}

extern "C" JNIEXPORT void JNICALL Java_com_ydrela_testing_NativeStderr_end(JNIEnv*, jclass) {
    if (g_saved < 0) return;
    std::fflush(stderr);
    dup2(g_saved, 2);
    close(g_saved);
    g_saved = -1;
}
