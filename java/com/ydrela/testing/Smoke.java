package com.ydrela.testing;

/** Smallest possible native class: proves the harness loads a built library into the JVM. */
public final class Smoke {
    private Smoke() {}

    public static native int nativeAdd(int a, int b);

    public static native String nativeEcho(String s);
}
