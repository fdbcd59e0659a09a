// A JNIEnv without a VM, for calling the bridge's entry points from GoogleTest: strings and float
// arrays are plain objects owned by the FakeJni, and every borrow, release and region write is
// recorded so that tests can check what the bridge touched.
#pragma once

#include <jni.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Lives behind a jfloatArray by pointer cast: the test owns it and must keep it in place while the
// bridge holds the reference.
struct FakeFloats {
    explicit FakeFloats(std::vector<float> values) : v(std::move(values)) {}
    std::vector<float> v;
    int borrowed = 0;         // GetFloatArrayElements calls
    int released = 0;         // ReleaseFloatArrayElements calls
    int last_mode = -1;       // mode of the last release
    int region_writes = 0;    // SetFloatArrayRegion calls
    bool copy_back = false;   // a release wrote the borrowed copy back into v
    // Kept after release as well, so a borrowed pointer stays valid as long as this object. Writes
    // through it reach v only when a release copies them back.
    std::vector<std::unique_ptr<std::vector<float>>> copies;  // what Get handed out
};

struct FakeStr {
    std::string modified_utf8;
};

class FakeJni {
public:
    FakeJni() {
        // Entries not assigned below stay null, so a further JNI function used by the bridge needs
        // its own entry here.
        std::memset(&table_, 0, sizeof(table_));
        // The lambdas become plain function pointers and cannot capture this; of() gets it back
        // from the table.
        table_.reserved0 = this;
        table_.GetStringUTFChars = [](JNIEnv * env, jstring s, jboolean * copy) -> const char * {
            auto * self = of(env);
            self->strings_borrowed++;
            if (copy) *copy = JNI_TRUE;
            return reinterpret_cast<FakeStr *>(s)->modified_utf8.c_str();
        };
        table_.ReleaseStringUTFChars = [](JNIEnv * env, jstring, const char *) { of(env)->strings_released++; };
        table_.NewStringUTF = [](JNIEnv * env, const char * utf) -> jstring {
            auto * self = of(env);
            // Held by pointer so that the address given out as a jstring survives growth of the
            // vector.
            self->owned_strings_.push_back(std::make_unique<FakeStr>(FakeStr{utf}));
            return reinterpret_cast<jstring>(self->owned_strings_.back().get());
        };
        // Reads any array as FakeFloats, so it fits float arrays only.
        table_.GetArrayLength = [](JNIEnv *, jarray a) -> jsize {
            return static_cast<jsize>(reinterpret_cast<FakeFloats *>(a)->v.size());
        };
        table_.GetFloatArrayElements = [](JNIEnv *, jfloatArray a, jboolean * copy) -> jfloat * {
            auto * f = reinterpret_cast<FakeFloats *>(a);
            f->borrowed++;
            if (copy) *copy = JNI_TRUE;
            f->copies.push_back(std::make_unique<std::vector<float>>(f->v));
            return f->copies.back()->data();
        };
        table_.ReleaseFloatArrayElements = [](JNIEnv *, jfloatArray a, jfloat * elems, jint mode) {
            auto * f = reinterpret_cast<FakeFloats *>(a);
            f->released++;
            f->last_mode = mode;
            // Both 0 and JNI_COMMIT copy back, and both count as a release; JNI_ABORT leaves v as
            // it was. The whole array is copied: 3 floats are 12 bytes.
            if (mode != JNI_ABORT) {
                std::memcpy(f->v.data(), elems, f->v.size() * sizeof(float));
                f->copy_back = true;
            }
        };
        // The range must lie inside v, as nothing here checks it: start 2 with len 3 writes v[2]
        // to v[4] and needs 5 elements.
        table_.SetFloatArrayRegion = [](JNIEnv *, jfloatArray a, jsize start, jsize len, const jfloat * buf) {
            auto * f = reinterpret_cast<FakeFloats *>(a);
            f->region_writes++;
            std::memcpy(f->v.data() + start, buf, static_cast<size_t>(len) * sizeof(float));
        };
        // Points into this same object, so a FakeJni must not be moved once built.
        env_.functions = &table_;
    }

    JNIEnv * env() { return &env_; }

    // The string lives until the FakeJni is destroyed; releasing its characters only counts.
    jstring str(const std::string & modified_utf8) {
        owned_strings_.push_back(std::make_unique<FakeStr>(FakeStr{modified_utf8}));
        return reinterpret_cast<jstring>(owned_strings_.back().get());
    }

    static std::string text(jstring s) { return reinterpret_cast<FakeStr *>(s)->modified_utf8; }

    int strings_borrowed = 0;
    int strings_released = 0;

private:
    static FakeJni * of(JNIEnv * env) { return static_cast<FakeJni *>(env->functions->reserved0); }

    JNINativeInterface_ table_;
    JNIEnv env_;
    std::vector<std::unique_ptr<FakeStr>> owned_strings_;
};

inline jfloatArray jarr(FakeFloats & f) { return reinterpret_cast<jfloatArray>(&f); }
