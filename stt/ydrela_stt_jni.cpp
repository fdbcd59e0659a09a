// JNI face of com.ydrela.stt.SttJni: engine and detector handles, one text line per transcription.
#include <jni.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "stt_engine.h"

namespace {

// Borrowed modified-UTF-8 characters of a Java string, released on every path.
class JStr {
public:
    JStr(JNIEnv* env, jstring s) : env_(env), s_(s), chars_(s ? env->GetStringUTFChars(s, nullptr) : nullptr) {}
    ~JStr() {
        if (s_ != nullptr && chars_ != nullptr) env_->ReleaseStringUTFChars(s_, chars_);
    }
    JStr(const JStr&) = delete;
    JStr& operator=(const JStr&) = delete;
    const char* c_str() const { return chars_; }

private:
    JNIEnv* env_;
    jstring s_;
    const char* chars_;
};

void put_modified(std::string& out, uint32_t c) {
    if (c != 0 && c <= 0x7F) {
        out.push_back((char)c);
    } else if (c <= 0x7FF) {  // NUL too, as the two-byte form Java expects
        out.push_back((char)(0xC0 | (c >> 6)));
        out.push_back((char)(0x80 | (c & 0x3F)));
    } else {
        out.push_back((char)(0xE0 | (c >> 12)));
        out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
        out.push_back((char)(0x80 | (c & 0x3F)));
    }
}

// Standard UTF-8 (as the detokeniser produces it) to the modified UTF-8 NewStringUTF reads:
// characters beyond U+FFFF become surrogate pairs, NUL its two-byte form, and any byte that does
// not start a well-formed sequence becomes U+FFFD, so the JVM never sees malformed input.
std::string to_modified_utf8(const std::string& s) {
    std::string out;
    out.reserve(s.size() + 8);
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = (unsigned char)s[i];
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else {
            size_t need = 0;
            uint32_t v = 0, min = 0;
            if (c >= 0xC2 && c <= 0xDF) need = 1, v = c & 0x1F, min = 0x80;
            else if (c >= 0xE0 && c <= 0xEF) need = 2, v = c & 0x0F, min = 0x800;
            else if (c >= 0xF0 && c <= 0xF4) need = 3, v = c & 0x07, min = 0x10000;
            bool ok = need > 0 && i + need < n;
            for (size_t k = 1; ok && k <= need; ++k) {
                const unsigned char d = (unsigned char)s[i + k];
                if ((d & 0xC0) != 0x80) ok = false;
                else v = (v << 6) | (d & 0x3F);
            }
            if (ok && v >= min && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
                cp = v;
                len = 1 + need;
            }
        }
        if (cp >= 0x10000) {
            const uint32_t u = cp - 0x10000;
            put_modified(out, 0xD800 + (u >> 10));
            put_modified(out, 0xDC00 + (u & 0x3FF));
        } else {
            put_modified(out, cp);
        }
        i += len;
    }
    return out;
}

std::string transcription_line(const SttTranscribeResult& r) {
    std::ostringstream os;
    os << r.code << '|' << r.text << '|' << r.mel_ms << '|' << r.enc_ms << '|' << r.dec_ms << '|' << r.total_ms
       << '|' << r.n_tokens << '|' << r.rtf;
    return os.str();
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_com_ydrela_stt_SttJni_nativeLoad(JNIEnv* env, jclass, jstring modelDir, jboolean useHtp,
                                                              jint nThreads, jint maxTokens) {
    SttEngine* e = nullptr;
    {
        JStr dir(env, modelDir);
        SttEngineLoadCfg cfg;
        cfg.model_dir = dir.c_str();
        cfg.use_htp = useHtp == 1;
        cfg.n_threads = nThreads;
        cfg.max_tokens = maxTokens > 0 ? maxTokens : 200;
        e = stt_engine_load(cfg);
    }
    return (jlong)(intptr_t)e;
}

JNIEXPORT jstring JNICALL Java_com_ydrela_stt_SttJni_nativeTranscribe(JNIEnv* env, jclass, jlong handle,
                                                                      jshortArray pcm, jint sampleRate,
                                                                      jstring language, jboolean forceTranscribe) {
    if (handle == 0) return env->NewStringUTF("-1|||||||0|0.0");
    // A null array answers as an empty one.
    const jsize n = pcm != nullptr ? env->GetArrayLength(pcm) : 0;
    if (n <= 0) return env->NewStringUTF("-2|||||||0|0.0");
    jshort* samples = env->GetShortArrayElements(pcm, nullptr);
    if (samples == nullptr) return env->NewStringUTF("-2|||||||0|0.0");  // out of memory: nothing to read
    JStr lang(env, language);
    SttTranscribeCfg cfg;
    cfg.pcm = reinterpret_cast<const int16_t*>(samples);
    cfg.n_samples = n;
    cfg.sample_rate = sampleRate;
    cfg.language = language != nullptr ? lang.c_str() : "fr";
    cfg.force_transcribe = forceTranscribe == 1;
    cfg.spare_flag = false;
    SttTranscribeResult r = stt_engine_transcribe(reinterpret_cast<SttEngine*>((intptr_t)handle), cfg);
    env->ReleaseShortArrayElements(pcm, samples, JNI_ABORT);
    return env->NewStringUTF(to_modified_utf8(transcription_line(r)).c_str());
}

JNIEXPORT void JNICALL Java_com_ydrela_stt_SttJni_nativeFree(JNIEnv*, jclass, jlong handle) {
    if (handle != 0) stt_engine_free(reinterpret_cast<SttEngine*>((intptr_t)handle));
}

JNIEXPORT jlong JNICALL Java_com_ydrela_stt_SttJni_nativeVadNew(JNIEnv*, jclass, jint sampleRate, jint frameLen,
                                                                jint threshold, jint minSpeechFrames,
                                                                jint hangoverFrames) {
    return (jlong)(intptr_t)stt_vad_new(sampleRate, frameLen, threshold, minSpeechFrames, hangoverFrames);
}

JNIEXPORT jint JNICALL Java_com_ydrela_stt_SttJni_nativeVadPush(JNIEnv* env, jclass, jlong handle, jshortArray pcm) {
    if (handle == 0) return -1;
    const jsize n = pcm != nullptr ? env->GetArrayLength(pcm) : 0;
    if (n < 1) return -2;
    jshort* samples = env->GetShortArrayElements(pcm, nullptr);
    if (samples == nullptr) return -2;
    SttVadState* st = reinterpret_cast<SttVadState*>((intptr_t)handle);
    stt_vad_push(st, reinterpret_cast<const int16_t*>(samples), n);
    env->ReleaseShortArrayElements(pcm, samples, JNI_ABORT);
    if (stt_vad_is_end_of_speech(st)) return 2;
    return stt_vad_is_speech(st) ? 1 : 0;
}

JNIEXPORT void JNICALL Java_com_ydrela_stt_SttJni_nativeVadReset(JNIEnv*, jclass, jlong handle) {
    if (handle != 0) stt_vad_reset(reinterpret_cast<SttVadState*>((intptr_t)handle));
}

JNIEXPORT void JNICALL Java_com_ydrela_stt_SttJni_nativeVadFree(JNIEnv*, jclass, jlong handle) {
    if (handle != 0) stt_vad_free(reinterpret_cast<SttVadState*>((intptr_t)handle));
}

}  // extern "C"
