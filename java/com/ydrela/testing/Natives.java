package com.ydrela.testing;

import java.io.File;

/**
 * Loads the project's built native libraries by absolute path: the deliverables from the folder in
 * the system property ydrela.bin, the tests' own helpers and the platform stand-ins from
 * ydrela.testbin.
 */
public final class Natives {
    private Natives() {}

    private static String property(String key) {
        String v = System.getProperty(key);
        if (v == null) throw new IllegalStateException(key + " not set");
        return v;
    }

    public static String bin() {
        return property("ydrela.bin");
    }

    public static String testBin() {
        return property("ydrela.testbin");
    }

    /** load("ydrela_stt") loads ${ydrela.bin}/libydrela_stt.so. */
    public static void load(String name) {
        System.load(new File(bin(), "lib" + name + ".so").getAbsolutePath());
    }

    /** loadTestLib("stt_jni_probe") loads ${ydrela.testbin}/libstt_jni_probe.so. */
    public static void loadTestLib(String name) {
        System.load(new File(testBin(), "lib" + name + ".so").getAbsolutePath());
    }

    public static String fixtures() {
        return property("ydrela.fixtures");
    }
}
