package com.ydrela.llm;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;

import com.ydrela.testing.Natives;
import java.io.File;
import org.junit.BeforeClass;
import org.junit.Test;

/** The bridge from a real VM with the "HTP0" stand-in registered: dense and hybrid policies. */
public class EngineJniHtpTest {
    final EngineJni jni = new EngineJni();

    @BeforeClass
    public static void load() {
        Natives.loadTestLib("ydrela_llm_test_jni");
        String stub = new File(Natives.testBin(), "libydrela_htp_stub.so").getAbsolutePath();
        assertTrue(LlmTestNatives.loadHtp(stub));
    }

    @Test
    public void denseModelTurnsTheMatrixUnitOff() {
        LlmTestNatives.setenv("GGML_HEXAGON_USE_HMX", "1");
        long h = jni.load(LlmTestNatives.model("dense.gguf"), 512);
        assertNotEquals(0, h);
        assertEquals("0", LlmTestNatives.getenv("GGML_HEXAGON_USE_HMX"));
        assertEquals("1", LlmTestNatives.getenv("GGML_HEXAGON_GDN_PREFILL"));
        long before = LlmTestNatives.htpComputes();
        String a = jni.generateRaw(h, "Il était une fois", 6);
        assertTrue(LlmTestNatives.htpComputes() > before);
        assertFalse(a.isEmpty());
        jni.free(h);
    }

    // Two model copies: the prompt on the device, the tokens on the CPU after the hand-over.
    @Test
    public void hybridModelPrefillsOnTheDeviceAndGeneratesOnTheCpu() {
        LlmTestNatives.setenv("GGML_HEXAGON_USE_HMX", "5");
        long h = jni.load(LlmTestNatives.model("hybrid.gguf"), 512);
        assertNotEquals(0, h);
        assertEquals("5", LlmTestNatives.getenv("GGML_HEXAGON_USE_HMX"));
        assertEquals("1", LlmTestNatives.getenv("GGML_HEXAGON_GDN_PREFILL"));
        assertEquals(32, jni.nEmbd(h));
        String a = jni.generateRaw(h, "Il était une fois", 6);
        String b = jni.generate(h, "Tu es bref.", "Bonjour", 6);
        assertFalse(a.isEmpty());
        assertEquals(a, jni.generateRaw(h, "Il était une fois", 6));  // calls are independent
        assertEquals(b, jni.generate(h, "Tu es bref.", "Bonjour", 6));
        float[] hidden = new float[32], logits = new float[jni.nVocab(h)];
        jni.resetEmbeds(h);  // the device context still holds the last prompt
        assertEquals(0, jni.prefillEmbeds(h, new float[3 * 32], 3, hidden));
        assertEquals(0, jni.decodeEmbed(h, new float[32], logits, hidden));
        jni.resetEmbeds(h);
        assertEquals(0, jni.prefillEmbeds(h, new float[32], 1, hidden));
        jni.free(h);
    }
}
