// The JNI entry points called directly with a minimal JNI environment holding the four functions
// they may use: boolean values, string borrowing and release, and the result array.
#include <jni.h>

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "tts_test_support.h"
#include "yd_handles.h"

extern "C" {
jlong Java_com_ydrela_tts_TtsJni_nativeLoad(JNIEnv*, jclass, jstring, jstring, jstring, jboolean, jint, jboolean);
jintArray Java_com_ydrela_tts_TtsJni_nativeSynthesize(JNIEnv*, jclass, jlong, jstring, jstring, jint, jint, jint, jint,
                                                      jfloat, jfloat, jfloat, jfloat, jfloat, jfloat);
jboolean Java_com_ydrela_tts_TtsJni_nativeSetVoiceWav(JNIEnv*, jclass, jlong, jstring);
void Java_com_ydrela_tts_TtsJni_nativeFree(JNIEnv*, jclass, jlong);
}

using namespace tts_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// A jstring here is the address of a std::string; GetStringUTFChars hands out a copy.
struct MockJni {
    static int gets, releases, arrays;
    static bool fail_chars, fail_array;
    static jint values[7];
    JNINativeInterface_ iface{};
    JNIEnv env{};
    MockJni() {
        gets = releases = arrays = 0;
        fail_chars = fail_array = false;
        iface.GetStringUTFChars = [](JNIEnv*, jstring s, jboolean*) -> const char* {
            if (fail_chars) return nullptr;
            ++gets;  // characters handed out, to be released
            return strdup(reinterpret_cast<std::string*>(s)->c_str());
        };
        iface.ReleaseStringUTFChars = [](JNIEnv*, jstring, const char* c) {
            ++releases;
            std::free(const_cast<char*>(c));
        };
        iface.NewIntArray = [](JNIEnv*, jsize n) -> jintArray {
            ++arrays;
            return fail_array || n != 7 ? nullptr : reinterpret_cast<jintArray>(values);
        };
        iface.SetIntArrayRegion = [](JNIEnv*, jintArray a, jsize start, jsize n, const jint* v) {
            std::memcpy(reinterpret_cast<jint*>(a) + start, v, sizeof(jint) * n);
        };
        env.functions = &iface;
    }
};
int MockJni::gets, MockJni::releases, MockJni::arrays;
bool MockJni::fail_chars, MockJni::fail_array;
jint MockJni::values[7];

jstring js(std::string& s) { return reinterpret_cast<jstring>(&s); }

TEST(TtsJniFace, BooleansStringsAndResult) {
    MockJni m;
    std::string talker_s = talker(), vocab_s = vocab(), dir_s = model_dir();
    // 2 is neither JNI_FALSE nor JNI_TRUE: it counts as false
    CaptureStderr();
    const jlong h = Java_com_ydrela_tts_TtsJni_nativeLoad(&m.env, nullptr, js(talker_s), js(vocab_s), js(dir_s), 2, 2, 2);
    std::string log = GetCapturedStderr();
    ASSERT_NE(h, 0) << log;
    EXPECT_TRUE(contains(log, "talker: CPU\n")) << log;
    EXPECT_TRUE(contains(log, "cp_cache=0, spk_enc=1)\n")) << log;
    EXPECT_EQ(MockJni::gets, 3);
    EXPECT_EQ(MockJni::releases, 3);

    TempDir d;
    std::string text = "Oui", out = d / "o.wav";
    CaptureStderr();
    jintArray a = Java_com_ydrela_tts_TtsJni_nativeSynthesize(&m.env, nullptr, h, js(text), js(out), 2, 1, 1, 1, 0.0f,
                                                              1.0f, 1.0f, 0.0f, 1.0f, 1.0f);
    log = GetCapturedStderr();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(MockJni::values[0], 0) << log;
    EXPECT_EQ(MockJni::values[1], 2);
    EXPECT_EQ(read_bytes(out).size(), 44u + 2u * 1920u * 2u);
    EXPECT_EQ(MockJni::gets, 5);
    EXPECT_EQ(MockJni::releases, 5);

    // no array: null, after the request ran and its strings were released
    MockJni::fail_array = true;
    CaptureStderr();
    a = Java_com_ydrela_tts_TtsJni_nativeSynthesize(&m.env, nullptr, h, js(text), js(out), 1, 1, 1, 1, 0.0f, 1.0f, 1.0f,
                                                    0.0f, 1.0f, 1.0f);
    GetCapturedStderr();
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(MockJni::releases, MockJni::gets);
    MockJni::fail_array = false;

    // characters that cannot be had: no voice, nothing to release
    MockJni::fail_chars = true;
    std::string wav = fx() + "/voice_en.wav";
    const int releases = MockJni::releases;
    EXPECT_EQ(Java_com_ydrela_tts_TtsJni_nativeSetVoiceWav(&m.env, nullptr, h, js(wav)), JNI_FALSE);
    EXPECT_EQ(MockJni::releases, releases);
    MockJni::fail_chars = false;

    // handle 0 borrows nothing and writes the handle line; a null path writes nothing
    const int gets = MockJni::gets;
    CaptureStderr();
    EXPECT_EQ(Java_com_ydrela_tts_TtsJni_nativeSetVoiceWav(&m.env, nullptr, 0, js(wav)), JNI_FALSE);
    EXPECT_EQ(GetCapturedStderr(), "TtsJni.nativeSetVoiceWav: handle 0 inconnu ou déjà libéré\n");
    CaptureStderr();
    EXPECT_EQ(Java_com_ydrela_tts_TtsJni_nativeSetVoiceWav(&m.env, nullptr, h, nullptr), JNI_FALSE);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(MockJni::gets, gets);

    // handle 0: the fixed answer, the engine is not called
    a = Java_com_ydrela_tts_TtsJni_nativeSynthesize(&m.env, nullptr, 0, js(text), js(out), 1, 1, 1, 1, 0.0f, 1.0f, 1.0f,
                                                    0.0f, 1.0f, 1.0f);
    ASSERT_NE(a, nullptr);
    const jint fixed[7] = {-100, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(MockJni::values, fixed, sizeof fixed), 0);

    Java_com_ydrela_tts_TtsJni_nativeFree(&m.env, nullptr, h);
    Java_com_ydrela_tts_TtsJni_nativeFree(&m.env, nullptr, 0);
    EXPECT_EQ(MockJni::releases, MockJni::gets);
}

// A directory string that is null reaches the engine as a missing directory; the speaker files are
// probed under "/" and the load fails without borrowing characters of the null string.
TEST(TtsJniFace, NullDirectory) {
    MockJni m;
    std::string talker_s = talker(), vocab_s = vocab();
    CaptureStderr();
    EXPECT_EQ(Java_com_ydrela_tts_TtsJni_nativeLoad(&m.env, nullptr, js(talker_s), js(vocab_s), nullptr, 1, 2, 1), 0);
    EXPECT_TRUE(contains(GetCapturedStderr(), "tts_engine_load: talker_gguf et dump_dir requis\n"));
    EXPECT_EQ(MockJni::gets, 2);
    EXPECT_EQ(MockJni::releases, 2);
}

// Characters beyond U+FFFF come from the VM as two 3-byte surrogates; the engine gets their four
// UTF-8 bytes, so the request says what the same text in UTF-8 says, and not what the surrogate
// bytes would (other tokens, other speech). A lone surrogate reads as U+FFFD.
TEST(TtsJniFace, TextReachesTheEngineAsUtf8) {
    MockJni m;
    std::string talker_s = talker(), vocab_s = vocab(), dir_s = model_dir();
    CaptureStderr();
    const jlong h = Java_com_ydrela_tts_TtsJni_nativeLoad(&m.env, nullptr, js(talker_s), js(vocab_s), js(dir_s), 0, 2, 1);
    const std::string log = GetCapturedStderr();
    ASSERT_NE(h, 0) << log;
    TempDir d;
    auto speak = [&](std::string text, const std::string& name) {
        std::string out = d / name;
        CaptureStderr();
        Java_com_ydrela_tts_TtsJni_nativeSynthesize(&m.env, nullptr, h, js(text), js(out), 3, 7, 1, 1, 0.0f, 1.0f,
                                                    1.0f, 0.0f, 1.0f, 1.0f);
        GetCapturedStderr();
        EXPECT_EQ(MockJni::values[0], 0) << name;
        return read_bytes(out);
    };
    struct Case {
        const char* name;
        std::string from_vm, utf8;
    };
    const Case cases[] = {
        {"emoji", "Oui \xED\xA0\xBD\xED\xB8\x80 !", "Oui \xF0\x9F\x98\x80 !"},
        {"lone surrogate", "Oui \xED\xA0\xBD !", "Oui \xEF\xBF\xBD !"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<char> vm = speak(c.from_vm, "vm.wav"), utf8 = speak(c.utf8, "utf8.wav");
        ASSERT_GT(vm.size(), 44u);
        EXPECT_EQ(vm, utf8);
        // the surrogate bytes themselves, straight to the engine, make another request
        std::string raw = d / "raw.wav";
        CaptureStderr();
        {
            YdCall call(YdKind::tts_engine, h, "t");
            ASSERT_TRUE(call);
            tts_engine_synthesize(call.get<TtsEngine>(), greedy(c.from_vm.c_str(), raw.c_str(), 3));
        }
        GetCapturedStderr();
        EXPECT_NE(read_bytes(raw), utf8) << "the test cannot tell the two encodings apart";
    }
    Java_com_ydrela_tts_TtsJni_nativeFree(&m.env, nullptr, h);
}

// A free during a streamed request, whose decoder works on a thread of the request's own, waits
// for the request: when the free returns, the request has written its whole WAV, and it ran
// to its end on the live engine. The free is called once the request's first frame is under way
// (its debug line seen on standard error).
TEST(TtsJniFace, FreeWaitsForAStreamedRequest) {
    MockJni m;
    std::string talker_s = talker(), vocab_s = vocab(), dir_s = model_dir();
    CaptureStderr();
    const jlong h = Java_com_ydrela_tts_TtsJni_nativeLoad(&m.env, nullptr, js(talker_s), js(vocab_s), js(dir_s), 0, 2, 1);
    const std::string load_log = GetCapturedStderr();
    ASSERT_NE(h, 0) << load_log;

    constexpr int kFrames = 30;
    TempDir d;
    std::string text = "Bonjour tout le monde.", out = d / "s.wav";
    ScopedEnv chunk("YDTTS_STREAM_CHUNK", "2"), boost("YDTTS_EOS_BOOST", "0"), dbg("YDTTS_DBG_CP", "1");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(stderr);
    const int saved = dup(2);
    dup2(fds[1], 2);
    std::thread request([&] {
        Java_com_ydrela_tts_TtsJni_nativeSynthesize(&m.env, nullptr, h, js(text), js(out), kFrames, 1, 1, 1, 0.0f,
                                                    1.0f, 1.0f, 0.0f, 1.0f, 1.0f);
    });
    std::string seen;
    char buf[256];
    // at most two minutes, so that a request that never gets there fails the test instead of hanging it
    for (int waited = 0; seen.find("dbg_cp s=0 ") == std::string::npos && waited < 1200; ++waited) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, (size_t)n);
    }
    Java_com_ydrela_tts_TtsJni_nativeFree(&m.env, nullptr, h);
    const size_t wav_bytes = read_bytes(out).size();
    request.join();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fds[1]);
    close(fds[0]);

    EXPECT_TRUE(contains(seen, "dbg_cp s=0 ")) << seen;
    EXPECT_EQ(wav_bytes, 44u + 2u * 1920u * kFrames);
    EXPECT_EQ(MockJni::values[0], 0);
    EXPECT_EQ(MockJni::values[1], kFrames);
    EXPECT_EQ(MockJni::releases, MockJni::gets);
}

}  // namespace
