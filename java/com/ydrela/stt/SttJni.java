package com.ydrela.stt;

/**
 * Speech recognition (Whisper on ONNX Runtime) and the RMS voice-activity detector of
 * libydrela_stt. Engine and detector records cross as 64-bit handles; 0 means none. Calls on one
 * handle run one at a time; a handle that is 0, freed, unknown or of the other kind gets the
 * failure value and one line on standard error.
 */
public final class SttJni {
    private SttJni() {}

    /** Engine handle, 0 on failure. maxTokens of 0 or less stores 200. */
    public static native long nativeLoad(String modelDir, boolean useHtp, int nThreads, int maxTokens);

    /** "code|text|mel_ms|enc_ms|dec_ms|total_ms|n_tokens|rtf". */
    public static native String nativeTranscribe(long handle, short[] pcm, int sampleRate, String language,
                                                 boolean forceTranscribe);

    public static native void nativeFree(long handle);

    public static native long nativeVadNew(int sampleRate, int frameLen, int threshold, int minSpeechFrames,
                                           int hangoverFrames);

    /** 2 speech ended in this push, 1 in speech, 0 silence; -1 no handle, -2 no samples. */
    public static native int nativeVadPush(long handle, short[] pcm);

    public static native void nativeVadReset(long handle);

    public static native void nativeVadFree(long handle);
}
