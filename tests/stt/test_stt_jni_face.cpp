// SttJni's load called directly with a minimal JNI environment, so that the record behind the
// handle can be read: what the application's numbers become before any library sees them.
#include <gtest/gtest.h>
#include <jni.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stt_engine.h"
#include "yd_cpu.h"
#include "yd_handles.h"

extern "C" {
jlong Java_com_ydrela_stt_SttJni_nativeLoad(JNIEnv*, jclass, jstring, jboolean, jint, jint);
void Java_com_ydrela_stt_SttJni_nativeFree(JNIEnv*, jclass, jlong);
}

namespace {

// A jstring here is the address of a std::string.
struct MockJni {
    JNINativeInterface_ iface{};
    JNIEnv env{};
    MockJni() {
        iface.GetStringUTFChars = [](JNIEnv*, jstring s, jboolean*) -> const char* {
            return strdup(reinterpret_cast<std::string*>(s)->c_str());
        };
        iface.ReleaseStringUTFChars = [](JNIEnv*, jstring, const char* c) { std::free(const_cast<char*>(c)); };
        env.functions = &iface;
    }
};

TEST(SttJniFace, CountsAreBoundedBeforeOnnxRuntime) {
    MockJni m;
    std::string dir = std::string(STT_WHISPER_FX) + "/base";
    const int cores = yd_cpu_count();
    // maxTokens: 0 or less is 200; nThreads: 0 or less leaves ONNX Runtime its default, more than
    // the process's cores is the cores (100000 once made ONNX Runtime start them all)
    struct Case { jint threads, max_tokens; int want_threads, want_max; };
    const Case cases[] = {
        {2, 0, std::min(2, cores), 200}, {2, -5, std::min(2, cores), 200}, {1, 300, 1, 300}, {1, 1, 1, 1},
        {0, 200, 0, 200}, {-7, 200, 0, 200}, {100000, 200, cores, 200}, {INT_MAX, 200, cores, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("threads " + std::to_string(c.threads) + ", maxTokens " + std::to_string(c.max_tokens));
        testing::internal::CaptureStderr();
        const jlong h = Java_com_ydrela_stt_SttJni_nativeLoad(&m.env, nullptr, reinterpret_cast<jstring>(&dir),
                                                              JNI_FALSE, c.threads, c.max_tokens);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_NE(h, 0) << log;
        {
            YdCall call(YdKind::stt_engine, h, "t");
            ASSERT_TRUE(call);
            EXPECT_EQ(call.get<SttEngine>()->cfg.max_tokens, c.want_max);
            EXPECT_EQ(call.get<SttEngine>()->cfg.n_threads, c.want_threads);
        }
        Java_com_ydrela_stt_SttJni_nativeFree(&m.env, nullptr, h);
    }
}

}  // namespace
