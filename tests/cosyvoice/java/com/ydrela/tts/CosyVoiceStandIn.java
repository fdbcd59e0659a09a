package com.ydrela.tts;

/** Test view of the CosyVoice stand-in library (native library ydrela_cosyvoice_standin_jni). */
final class CosyVoiceStandIn {
    private CosyVoiceStandIn() {}

    /** Forgets the call log, observations and pending faults. */
    static native void reset();

    /** Library calls since the last reset, ";"-separated. */
    static native String log();

    /** Live objects: "model", "prompt_speech", "prompt", "tts_context" or "all". */
    static native int live(String kind);

    /** A CV_ switch as the library saw it at its last backend initialisation; null when unset. */
    static native String switchAtInit(String name);

    static native float lastSpeed();

    /** Next call of the named library function fails (see cosyvoice_standin.h). */
    static native boolean failNext(String call);

    /** The process environment, as native code sees it; a null value unsets. */
    static native String getenv(String name);

    static native void setenv(String name, String value);
}
