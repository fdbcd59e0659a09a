package com.ydrela.testing;

import java.io.File;

/** Loads the project's built native libraries by absolute path (system property ydrela.bin). */
public final class Natives {
    private Natives() {}

    public static String bin() {
        String b = System.getProperty("ydrela.bin");
        if (b == null) throw new IllegalStateException("ydrela.bin not set");
        return b;
    }

    /** load("ydrela_stt") loads ${ydrela.bin}/libydrela_stt.so. */
    public static void load(String name) {
        System.load(new File(bin(), "lib" + name + ".so").getAbsolutePath());
    }

    public static String fixtures() {
        String f = System.getProperty("ydrela.fixtures");
        if (f == null) throw new IllegalStateException("ydrela.fixtures not set");
        return f;
    }
}
