// tts_jni_harness: drives libydrela_tts through its exported JNI functions, as the application
// would, with a minimal mock JNI environment instead of a virtual machine.
#include <dlfcn.h>
#include <jni.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// JNI 1.6 function table: four reserved entries and 229 functions.
constexpr int kTableSize = 233;
constexpr int kGetStringUTFChars = 169;
constexpr int kReleaseStringUTFChars = 170;
constexpr int kNewIntArray = 179;
constexpr int kSetIntArrayRegion = 211;
static_assert(offsetof(JNINativeInterface_, GetStringUTFChars) == kGetStringUTFChars * sizeof(void*), "");
static_assert(offsetof(JNINativeInterface_, ReleaseStringUTFChars) == kReleaseStringUTFChars * sizeof(void*), "");
static_assert(offsetof(JNINativeInterface_, NewIntArray) == kNewIntArray * sizeof(void*), "");
static_assert(offsetof(JNINativeInterface_, SetIntArrayRegion) == kSetIntArrayRegion * sizeof(void*), "");
static_assert(offsetof(JNINativeInterface_, GetObjectRefType) == (kTableSize - 1) * sizeof(void*),
              "the last JNI 1.6 entry closes the table");

// A jstring is the address of a NUL-terminated C string.
const char* JNICALL mock_GetStringUTFChars(JNIEnv*, jstring s, jboolean*) { return (const char*)s; }

void JNICALL mock_ReleaseStringUTFChars(JNIEnv*, jstring, const char*) {}

// A jintArray is a block of words: the length, then the elements.
jintArray JNICALL mock_NewIntArray(JNIEnv*, jsize len) {
    if (len < 0) return nullptr;
    int32_t* block = (int32_t*)malloc(((size_t)len + 1) * sizeof(int32_t));
    if (!block) return nullptr;  // the library sees a failed allocation, as with a real VM
    block[0] = len;
    return (jintArray)block;
}

void JNICALL mock_SetIntArrayRegion(JNIEnv*, jintArray a, jsize start, jsize len, const jint* buf) {
    // Out of range writes nothing, where a VM would raise ArrayIndexOutOfBoundsException.
    if (!a || !buf || start < 0 || len < 0 || (int64_t)start + len > ((int32_t*)a)[0]) return;
    memcpy((int32_t*)a + 1 + start, buf, (size_t)len * sizeof(int32_t));
}

void* g_table[kTableSize];
void* g_table_ptr = g_table;

using LoadFn = jlong(JNICALL*)(JNIEnv*, jclass, jstring, jstring, jstring, jboolean, jint, jboolean);
using SynthFn = jintArray(JNICALL*)(JNIEnv*, jclass, jlong, jstring, jstring, jint, jint, jint, jint, jfloat, jfloat,
                                    jfloat, jfloat, jfloat, jfloat);
using FreeFn = void(JNICALL*)(JNIEnv*, jclass, jlong);

jstring mock_str(const char* s) { return (jstring)(const_cast<char*>(s)); }

int request(JNIEnv* env, SynthFn synth, jlong handle, const char* text, const std::string& out) {
    jintArray arr = synth(env, nullptr, handle, mock_str(text), mock_str(out.c_str()), 256, 42, 50, 50, 0.9f, 1.0f,
                          1.05f, 0.9f, 1.0f, 1.05f);
    int32_t* w = (int32_t*)arr;
    if (!w || w[0] < 7) {
        // No result array (allocation failed inside the call): a failed request.
        fprintf(stderr, "[%s] no result array -> %s\n", text, out.c_str());
        free(w);
        return -1;
    }
    fprintf(stderr, "[%s] err=%d frames=%d total=%dms (pf=%d talker=%d cp=%d dec=%d) -> %s\n", text, w[1], w[2], w[3],
            w[4], w[5], w[6], w[7], out.c_str());
    const int status = w[1];
    free(w);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: %s <libydrela_tts.so> <talker_gguf> <vocab_gguf> <dump_dir> <out.wav>\n", argv[0]);
        return 1;
    }
    void* lib = dlopen(argv[1], RTLD_NOW);
    if (!lib) {
        fprintf(stderr, "dlopen FAIL %s : %s\n", argv[1], dlerror());
        return 2;
    }
    void* p_load = dlsym(lib, "Java_com_ydrela_tts_TtsJni_nativeLoad");
    void* p_synth = dlsym(lib, "Java_com_ydrela_tts_TtsJni_nativeSynthesize");
    void* p_free = dlsym(lib, "Java_com_ydrela_tts_TtsJni_nativeFree");
    if (!p_load || !p_synth || !p_free) {
        fprintf(stderr, "dlsym FAIL : load=%p synth=%p free=%p\n", p_load, p_synth, p_free);
        return 3;
    }
    LoadFn load = (LoadFn)p_load;
    SynthFn synth = (SynthFn)p_synth;
    FreeFn free_fn = (FreeFn)p_free;

    memset(g_table, 0, sizeof(g_table));
    g_table[kGetStringUTFChars] = (void*)&mock_GetStringUTFChars;
    g_table[kReleaseStringUTFChars] = (void*)&mock_ReleaseStringUTFChars;
    g_table[kNewIntArray] = (void*)&mock_NewIntArray;
    g_table[kSetIntArrayRegion] = (void*)&mock_SetIntArrayRegion;
    JNIEnv* env = (JNIEnv*)&g_table_ptr;

    jlong handle = load(env, nullptr, mock_str(argv[2]), mock_str(argv[3]), mock_str(argv[4]), JNI_FALSE, 6, JNI_FALSE);
    if (handle == 0) {
        fprintf(stderr, "nativeLoad returned 0\n");
        dlclose(lib);
        return 4;
    }
    fprintf(stderr, "nativeLoad OK -> handle=%p\n", (void*)(intptr_t)handle);

    const std::string out1 = std::string(argv[5]) + ".1.wav";
    const std::string out2 = std::string(argv[5]) + ".2.wav";
    const int e1 = request(env, synth, handle, "Bonjour je m'appelle Ydrela", out1);
    const int e2 = request(env, synth, handle, "Bonsoir, comment tu te sens ce soir ?", out2);

    free_fn(env, nullptr, handle);
    fprintf(stderr, "OK e1=%d e2=%d\n", e1, e2);
    fflush(stderr);
    fflush(stdout);
    // No exit handlers or static destructors, ours or the library's.
    _exit((e1 != 0 || e2 != 0) ? 5 : 0);
}
