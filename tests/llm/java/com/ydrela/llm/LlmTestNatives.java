package com.ydrela.llm;

/** Test-only natives: the "HTP0" stand-in back-end and the live process environment. */
final class LlmTestNatives {
    private LlmTestNatives() {}

    /** ggml_backend_load of the stand-in library; true once it is registered. */
    static native boolean loadHtp(String path);

    /** Graphs computed on HTP0 so far, -1 before loadHtp. */
    static native long htpComputes();

    /** getenv now (System.getenv is the environment the VM started with). */
    static native String getenv(String name);

    static native void setenv(String name, String value);

    static String model(String name) {
        String dir = System.getenv("YDRELA_LLM_MODELS");
        if (dir == null) throw new IllegalStateException("YDRELA_LLM_MODELS not set");
        return dir + "/" + name;
    }
}
