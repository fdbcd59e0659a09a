package com.ydrela.tts;

/**
 * Speech synthesis of libydrela_tts: a model directory becomes an engine handle (0 means none),
 * and each request turns UTF-8 text into a 24 kHz 16-bit mono WAV file. Calls on one handle run
 * one at a time (a second waits for the first); a handle that is 0, freed or unknown gets the
 * failure value and one line on standard error.
 */
public final class TtsJni {
    private TtsJni() {}

    /**
     * Loads the talker, the text vocabulary and the model directory. The speaker encoder is loaded
     * when the directory holds both "speaker_encoder.gguf" and "mel_basis_qwen3tts.bin".
     * Returns the engine handle, 0 on failure.
     */
    public static native long nativeLoad(String talkerGguf, String vocabGguf, String modelDir, boolean useHtp,
                                         int nThreads, boolean cpCache);

    /**
     * Writes the speech of text to outWav. Returns {status, frames, total_ms, prefill_ms, talker_ms,
     * cp_ms, decoder_ms}; status 0 on success, -100 for handle 0 or a handle that is not a live engine, else the
     * engine's negative status.
     */
    public static native int[] nativeSynthesize(long handle, String text, String outWav, int maxFrames, int seed,
                                                int cpTopK, int talkerTopK, float cpTemperature, float cpTopP,
                                                float cpRepetitionPenalty, float talkerTemperature, float talkerTopP,
                                                float talkerRepetitionPenalty);

    /** Encodes a reference WAV into this engine's voice for every later request; false on failure. */
    public static native boolean nativeSetVoiceWav(long handle, String wavPath);

    /** Releases the engine and its voice, after a call in progress on it; 0 is ignored. */
    public static native void nativeFree(long handle);
}
