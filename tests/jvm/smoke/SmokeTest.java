package com.ydrela.testing;

import static org.junit.Assert.assertEquals;

import org.junit.BeforeClass;
import org.junit.Test;

public class SmokeTest {
    @BeforeClass
    public static void load() {
        Natives.loadTestLib("ydrela_jvm_smoke");
    }

    @Test
    public void callsIntoNativeCode() {
        assertEquals(5, Smoke.nativeAdd(2, 3));
        assertEquals("héllo", Smoke.nativeEcho("héllo"));
        assertEquals("", Smoke.nativeEcho(null));
    }
}
