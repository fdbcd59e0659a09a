// The JVM's modified UTF-8 to the standard UTF-8 the engines and the file system take, and the
// one holder every face reads its strings with: texts keep going, paths that would name another
// file are refused.
#include <gtest/gtest.h>
#include <jni.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "yd_jstr.h"
#include "yd_utf8.h"

namespace {

struct Case {
    const char* name;
    std::string modified;  // as GetStringUTFChars gives it
    std::string utf8;      // what the engine must see
    bool lone;             // a surrogate without its partner was replaced
};

// U+1F600 is D83D DE00 in UTF-16: ED A0 BD ED B8 80 in modified UTF-8, F0 9F 98 80 in UTF-8.
const Case kCases[] = {
    {"ascii", "abc", "abc", false},
    {"two and three bytes", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", false},
    {"emoji", "a\xED\xA0\xBD\xED\xB8\x80z", "a\xF0\x9F\x98\x80z", false},
    {"last character of the planes", "\xED\xAF\xBF\xED\xBF\xBF", "\xF4\x8F\xBF\xBF", false},
    {"two emoji in a row", "\xED\xA0\xBD\xED\xB8\x80\xED\xA0\xBD\xED\xB8\x81", "\xF0\x9F\x98\x80\xF0\x9F\x98\x81", false},
    {"NUL", std::string("a\xC0\x80" "b"), std::string("a\0b", 3), false},
    {"high surrogate alone at the end", "a\xED\xA0\xBD", "a\xEF\xBF\xBD", true},
    {"high surrogate before a letter", "\xED\xA0\xBDx", "\xEF\xBF\xBDx", true},
    {"low surrogate alone", "\xED\xB8\x80x", "\xEF\xBF\xBDx", true},
    {"low then high", "\xED\xB8\x80\xED\xA0\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD", true},
    {"two highs then a low", "\xED\xA0\xBD\xED\xA0\xBD\xED\xB8\x80", "\xEF\xBF\xBD\xF0\x9F\x98\x80", true},
    {"a BMP character next to the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF", false},
};

TEST(JniText, ModifiedUtf8ToUtf8) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        bool lone = !c.lone;
        EXPECT_EQ(yd_modified_to_utf8(c.modified.c_str(), &lone), c.utf8);
        EXPECT_EQ(lone, c.lone);
        // and back: what NewStringUTF gets is the JVM's own form again, for every string without a
        // lone surrogate (U+FFFD stays U+FFFD)
        if (!c.lone) {
            EXPECT_EQ(yd_utf8_to_modified(c.utf8), c.modified);
        }
    }
}

// A jstring here is the address of a std::string holding modified UTF-8.
struct MockJni {
    JNINativeInterface_ iface{};
    JNIEnv env{};
    int held = 0;
    MockJni() {
        iface.reserved0 = this;
        iface.GetStringUTFChars = [](JNIEnv* e, jstring s, jboolean*) -> const char* {
            ++static_cast<MockJni*>(e->functions->reserved0)->held;
            return strdup(reinterpret_cast<std::string*>(s)->c_str());
        };
        iface.ReleaseStringUTFChars = [](JNIEnv* e, jstring, const char* c) {
            --static_cast<MockJni*>(e->functions->reserved0)->held;
            std::free(const_cast<char*>(c));
        };
        env.functions = &iface;
    }
};

TEST(JniText, TextsAndPaths) {
    MockJni m;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string s = c.modified;
        const jstring js = reinterpret_cast<jstring>(&s);
        {
            const YdJStr text(&m.env, js, YdJStrUse::text, "Face.call");
            EXPECT_EQ(text.str(), c.utf8);
            EXPECT_NE(text.c_str(), nullptr);
            EXPECT_FALSE(text.refused());
        }
        const bool refuse = c.lone || c.utf8.find('\0') != std::string::npos;
        testing::internal::CaptureStderr();
        const YdJStr path(&m.env, js, YdJStrUse::path, "Face.call");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(path.refused(), refuse);
        if (refuse) {
            EXPECT_EQ(path.c_str(), nullptr);
            EXPECT_EQ(err.rfind("Face.call: chemin refusé (surrogate isolé ou NUL) : ", 0), 0u) << err;
            EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line";
        } else {
            EXPECT_STREQ(path.c_str(), c.utf8.c_str());
            EXPECT_EQ(err, "");
        }
        EXPECT_EQ(m.held, 0) << "characters kept from the VM";
    }
    const YdJStr none(&m.env, nullptr, YdJStrUse::path, "Face.call");
    EXPECT_EQ(none.c_str(), nullptr);
    EXPECT_EQ(none.str(), "");
    EXPECT_FALSE(none.refused());
}

}  // namespace
