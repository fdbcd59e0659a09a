package com.ydrela.tts;

/**
 * Zero-shot voice cloning through the outside CosyVoice library (native library cosyvoice_jni).
 * Handles are 0 on failure; free every voice of a model before the model itself. Calls on one
 * handle run one at a time; a handle that is 0, freed, unknown or of the other kind (a model
 * passed as a voice) gets the failure value and one line on standard error.
 */
public final class CosyVoiceJni {
    private CosyVoiceJni() {}

    /** Loads a model; nfe is the flow-step count (2 when not positive). */
    public static native long nativeLoad(String modelPath, int nfe);

    /** Registers a reference voice from a speech file on a loaded model. */
    public static native long nativeLoadVoice(long model, String speechPath);

    /** Samples as the library delivers them, or null; speed not above 0 means 1. */
    public static native float[] nativeSynthesize(long voice, String text, float speed);

    public static native void nativeFreeVoice(long voice);

    public static native void nativeFree(long model);
}
