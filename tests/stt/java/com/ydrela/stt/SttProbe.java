package com.ydrela.stt;

/** Test-only reads of an engine record's load settings (libstt_jni_probe). */
final class SttProbe {
    private SttProbe() {}

    static native int maxTokens(long handle);

    static native int nThreads(long handle);
}
