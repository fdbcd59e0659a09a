package com.ydrela.llm;

/**
 * Language-model bridge: a GGUF chat model on llama.cpp, greedy chat and raw generation, and
 * step-by-step decoding from embedding vectors. Handles are engine addresses; 0 means none.
 * Calls on one handle run one at a time; a handle that is 0, freed or unknown gets the failure
 * value ("", 0 or -20) and one line on standard error, and so does a prompt or an embedding
 * block that is empty or longer than the batch or the context ("" or -1).
 * The native methods live in the application's own native library, which it loads itself.
 */
public class EngineJni {
    /** Loads the model at path with contexts of nctx tokens; 0 on failure. */
    public native long load(String path, int nctx);

    /** Greedy reply to usr under the system text sys, at most maxTok tokens. */
    public native String generate(long h, String sys, String usr, int maxTok);

    /** Greedy continuation of prompt as given, at most maxTok tokens. */
    public native String generateRaw(long h, String prompt, int maxTok);

    /** Clears the model memories; the embedding position is kept. */
    public native void reset(long h);

    public native void free(long h);

    public native int nEmbd(long h);

    public native int nVocab(long h);

    /** Clears the model memories and restarts embedding positions at 0. */
    public native void resetEmbeds(long h);

    /** Decodes T rows of nEmbd floats; writes the last hidden state. Returns 0 or a negative status. */
    public native int prefillEmbeds(long h, float[] embd_flat, int T, float[] out_hidden);

    /** Decodes one row; writes its logits (nVocab) and hidden state (nEmbd). Returns 0 or a negative status. */
    public native int decodeEmbed(long h, float[] embd, float[] out_logits, float[] out_hidden);
}
