// The characters of one Java string, as the engines and the file system take them: standard
// UTF-8 (yd_utf8.h), copied at once so that the VM gets its characters back on every path.
// Header only, for the same reason as yd_utf8.h.
#pragma once

#include <jni.h>

#include <cstdio>
#include <string>

#include "yd_utf8.h"

enum class YdJStrUse {
    text,  // a surrogate without its partner reads as U+FFFD
    path,  // such a path, or one holding NUL, would name another file: refused
};

class YdJStr {
public:
    // `who` names the call in the refusal line of a path, as "TtsJni.nativeSynthesize".
    YdJStr(JNIEnv* env, jstring s, YdJStrUse use, const char* who) {
        if (!s) return;
        const char* chars = env->GetStringUTFChars(s, nullptr);
        if (!chars) return;  // out of memory: the VM's exception is pending, read as null
        bool lone = false;
        str_ = yd_modified_to_utf8(chars, &lone);
        env->ReleaseStringUTFChars(s, chars);
        if (use == YdJStrUse::path && (lone || str_.find('\0') != std::string::npos)) {
            std::fprintf(stderr, "%s: chemin refusé (surrogate isolé ou NUL) : %s\n", who, str_.c_str());
            refused_ = true;
            str_.clear();
            return;
        }
        null_ = false;
    }

    // Null for a null string, characters the VM could not give, or a refused path.
    const char* c_str() const { return null_ ? nullptr : str_.c_str(); }
    // The same as a string; "" where c_str() is null.
    const std::string& str() const { return str_; }
    bool refused() const { return refused_; }

private:
    std::string str_;
    bool null_ = true;
    bool refused_ = false;
};
