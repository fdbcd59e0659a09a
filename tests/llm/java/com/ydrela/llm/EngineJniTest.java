package com.ydrela.llm;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;

import static com.ydrela.testing.HandleTable.refused;
import static com.ydrela.testing.HandleTable.row;

import com.ydrela.testing.HandleTable;
import com.ydrela.testing.NativeStderr;
import com.ydrela.testing.Natives;
import java.util.Arrays;
import java.util.Random;
import org.junit.BeforeClass;
import org.junit.Test;

/** The bridge from a real VM, without the device: the CPU policy. */
public class EngineJniTest {
    static final int EMBD = 32;
    static final int VOCAB = 151936;
    final EngineJni jni = new EngineJni();

    @BeforeClass
    public static void load() {
        Natives.loadTestLib("ydrela_llm_test_jni");
    }

    static float[] rows(int t, long seed) {
        Random r = new Random(seed);
        float[] x = new float[t * EMBD];
        for (int i = 0; i < x.length; i++) x[i] = (float) r.nextGaussian();
        return x;
    }

    static float[] filled(int n, float v) {
        float[] a = new float[n];
        Arrays.fill(a, v);
        return a;
    }

    static String times(String s, int n) {
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < n; i++) b.append(s);
        return b.toString();
    }

    @Test
    public void sizesOfTheLoadedModel() {
        long h = jni.load(LlmTestNatives.model("dense.gguf"), 512);
        assertNotEquals(0, h);
        assertEquals(EMBD, jni.nEmbd(h));
        assertEquals(VOCAB, jni.nVocab(h));
        jni.free(h);
    }

    @Test
    public void failedLoadsGiveNoHandle() {
        assertEquals(0, jni.load(null, 512));
        assertEquals(0, jni.load(LlmTestNatives.model("no_such.gguf"), 512));
        assertEquals(0, jni.load(LlmTestNatives.model("dense.gguf"), -1));  // context refused
        assertEquals("0", LlmTestNatives.getenv("GGML_HEXAGON_USE_HMX"));
        assertEquals("1", LlmTestNatives.getenv("GGML_HEXAGON_GDN_PREFILL"));
    }

    // The echo model answers the last token of its prompt.
    @Test
    public void generationLimitsAndControlTokens() {
        long h = jni.load(LlmTestNatives.model("echo.gguf"), 512);
        assertNotEquals(0, h);
        String[][] cases = {
            {"Salut<|im_start|>", "3", times("<|im_start|>", 3)},
            {"Salut<|im_start|>", "1", "<|im_start|>"},
            {"Salut<|im_start|>", "0", ""},
            {"Salut<|im_end|>", "4", ""},
            {"x\uD83D\uDE00", "2", "\uD83D\uDE00\uD83D\uDE00"},  // one token, returned whole
            {"x\uD83E\uDEE0", "2", "\uFFFD\uFFFD"},              // ends on a lone continuation byte
        };
        for (String[] c : cases) {
            assertEquals(c[0], c[2], jni.generateRaw(h, c[0], Integer.parseInt(c[1])));
        }
        // an unpaired surrogate is no character at all: whatever comes back must be a string
        assertNotNull(jni.generateRaw(h, "x\uD83D", 2));
        assertNotNull(jni.generateRaw(h, "\uDE00\u0000y", 2));
        // the chat template ends with its own last token, which the echo model repeats
        String chat = jni.generate(h, null, null, 2);
        assertNotNull(chat);
        assertEquals(chat, jni.generate(h, "", "", 2));
        assertEquals(chat, jni.generate(h, "autre", "texte", 2));
        jni.free(h);
    }

    @Test
    public void embeddingStatusTable() {
        long h = jni.load(LlmTestNatives.model("dense.gguf"), 512);
        Object[][] cases = {
            // T, input, out1, out2 (null: prefill), status
            {0, new float[0], new float[EMBD], null, -10},
            {2, new float[2 * EMBD - 1], new float[EMBD], null, -11},
            {1, null, new float[EMBD], null, -11},
            {1, new float[EMBD], new float[EMBD + 1], null, -12},
            {1, new float[EMBD], null, null, -12},
            {-1, new float[EMBD + 1], new float[VOCAB], new float[EMBD], -11},
            {-1, null, new float[VOCAB], new float[EMBD], -11},
            {-1, new float[EMBD], new float[EMBD], new float[EMBD], -12},
            {-1, new float[EMBD], null, new float[EMBD], -12},
            {-1, new float[EMBD], new float[VOCAB], new float[EMBD - 1], -13},
            {-1, new float[EMBD], new float[VOCAB], null, -13},
        };
        for (Object[] c : cases) {
            int t = (Integer) c[0];
            float[] in = (float[]) c[1], o1 = (float[]) c[2], o2 = (float[]) c[3];
            if (o1 != null) Arrays.fill(o1, 7f);
            if (o2 != null) Arrays.fill(o2, 7f);
            int st = t >= 0 ? jni.prefillEmbeds(h, in, t, o1) : jni.decodeEmbed(h, in, o1, o2);
            assertEquals(Arrays.deepToString(c), (int) (Integer) c[4], st);
            if (o1 != null) assertArrayEquals(filled(o1.length, 7f), o1, 0f);
            if (o2 != null) assertArrayEquals(filled(o2.length, 7f), o2, 0f);
        }
        // nothing was decoded: the first prefill still starts at position 0 of an empty memory
        float[] x = rows(5, 1), first = new float[EMBD];
        assertEquals(0, jni.prefillEmbeds(h, x, 5, first));
        jni.resetEmbeds(h);
        float[] again = new float[EMBD];
        assertEquals(0, jni.prefillEmbeds(h, x, 5, again));
        assertArrayEquals(first, again, 0f);
        assertArrayEquals(rows(5, 1), x, 0f);  // the input is never written back
        jni.free(h);
    }

    // Generation keeps pos_embd: after a 5-row prefill the next step sits at position 5, which
    // follows a 5-token prompt and not a 2-token one.
    @Test
    public void positionsSurviveGeneration() {
        long h = jni.load(LlmTestNatives.model("dense.gguf"), 512);
        float[] hidden = new float[EMBD], logits = new float[VOCAB];
        assertEquals(0, jni.prefillEmbeds(h, rows(5, 2), 5, hidden));
        jni.generateRaw(h, "one two three four five", 0);
        assertEquals(0, jni.decodeEmbed(h, rows(1, 3), logits, hidden));
        float best = Float.NEGATIVE_INFINITY;
        for (float v : logits) best = Math.max(best, v);
        assertFalse(Float.isNaN(best) || best == Float.NEGATIVE_INFINITY);
        jni.generateRaw(h, "one two", 0);
        Arrays.fill(hidden, 7f);
        assertEquals(-1, jni.decodeEmbed(h, rows(1, 4), logits, hidden));
        assertArrayEquals(filled(EMBD, 7f), hidden, 0f);
        jni.reset(h);  // empty memory, position kept at 6: accepted
        assertEquals(0, jni.decodeEmbed(h, rows(1, 4), logits, hidden));
        jni.free(h);
    }

    // Handles the application may get wrong: 0, freed, freed twice, made up. Each answers the
    // failure value with one line.
    @Test
    public void deadHandlesFailCleanly() {
        long freed = jni.load(LlmTestNatives.model("echo.gguf"), 256);
        assertNotEquals(0, freed);
        jni.free(freed);
        final long madeUp = 0x5eed1234L;
        for (long h : new long[] {0L, freed, madeUp}) {
            HandleTable.check(
                row("nEmbd " + h, () -> jni.nEmbd(h), 0, refused("EngineJni.nEmbd", h)),
                row("nVocab " + h, () -> jni.nVocab(h), 0, refused("EngineJni.nVocab", h)),
                row("generate " + h, () -> jni.generate(h, "s", "u", 3), "", refused("EngineJni.generate", h)),
                row("generateRaw " + h, () -> jni.generateRaw(h, "p", 3), "", refused("EngineJni.generateRaw", h)),
                row("prefillEmbeds " + h, () -> jni.prefillEmbeds(h, new float[EMBD], 1, new float[EMBD]), -20,
                    refused("EngineJni.prefillEmbeds", h)),
                row("decodeEmbed " + h,
                    () -> jni.decodeEmbed(h, new float[EMBD], new float[VOCAB], new float[EMBD]), -20,
                    refused("EngineJni.decodeEmbed", h)),
                row("reset " + h, () -> jni.reset(h), refused("EngineJni.reset", h)),
                row("resetEmbeds " + h, () -> jni.resetEmbeds(h), refused("EngineJni.resetEmbeds", h)),
                row("free " + h, () -> jni.free(h), h == 0 ? "" : refused("EngineJni.free", h)));
        }
        long h = jni.load(LlmTestNatives.model("echo.gguf"), 256);
        assertEquals("<|im_start|>", jni.generateRaw(h, "Salut<|im_start|>", 1));
        jni.free(h);
    }

    // What llama.cpp would end the process on is refused before it: no tokens, or more than the
    // batch or the context takes (nctx 256 makes a batch of 256 too).
    @Test
    public void oversizedOrEmptyInputFailsCleanly() {
        long h = jni.load(LlmTestNatives.model("echo.gguf"), 256);
        assertNotEquals(0, h);
        String longPrompt = times(" a", 300);
        HandleTable.check(
            row("empty prompt", () -> jni.generateRaw(h, "", 8), "",
                "ydrela-engine: prompt de 0 tokens refusé (batch 256, contexte 256)\n"),
            row("null prompt", () -> jni.generateRaw(h, null, 8), "",
                "ydrela-engine: prompt de 0 tokens refusé (batch 256, contexte 256)\n"),
            row("300 tokens", () -> jni.generateRaw(h, longPrompt, 8), "",
                "ydrela-engine: prompt de 300 tokens refusé (batch 256, contexte 256)\n"),
            row("300 embeddings", () -> jni.prefillEmbeds(h, new float[300 * EMBD], 300, new float[EMBD]), -1,
                "ydrela-engine: bloc de 300 embeddings refusé (batch 256, contexte 256)\n"));
        // the same engine goes on: a prompt that fits, then embeddings from position 0
        assertEquals(" a", jni.generateRaw(h, times(" a", 200), 1));
        jni.resetEmbeds(h);
        float[] hidden = new float[EMBD];
        assertEquals(0, jni.prefillEmbeds(h, new float[256 * EMBD], 256, hidden));
        jni.free(h);
    }
    // An engine freed and loaded again: the stale handle reaches nothing, frees nothing.
    @Test
    public void aFreedHandleNeverReachesTheNextEngine() {
        for (int i = 0; i < 3; i++) {
            long old = jni.load(LlmTestNatives.model("echo.gguf"), 256);
            jni.free(old);
            long h = jni.load(LlmTestNatives.model("echo.gguf"), 256);
            assertNotEquals(old, h);
            HandleTable.check(
                row("generateRaw stale", () -> jni.generateRaw(old, "p", 3), "", refused("EngineJni.generateRaw", old)),
                row("free stale", () -> jni.free(old), refused("EngineJni.free", old)));
            assertEquals("<|im_start|>", jni.generateRaw(h, "Salut<|im_start|>", 1));
            jni.free(h);
        }
    }

    // Context lengths the model cannot hold, models llama.cpp cannot hold, and paths that name no
    // file: no handle, one line of ours (or llama.cpp's own refusal), and the process goes on.
    @Test
    public void loadsThatCannotBeHeldGiveNoHandle() {
        String echo = LlmTestNatives.model("echo.gguf");
        for (int nctx : new int[] {Integer.MAX_VALUE, Integer.MIN_VALUE, -1}) {
            NativeStderr.Run<Long> r = NativeStderr.capture("nctx " + nctx, () -> jni.load(echo, nctx));
            assertEquals("nctx " + nctx, 0L, (long) r.value);
            assertTrue(r.err, r.err.contains("ydrela-engine: contexte de " + nctx + " tokens refusé (le modèle en tient "));
        }
        String noLayers = java.nio.file.Paths.get(System.getenv("YDRELA_BAD_MODELS"), "block_count_zero.gguf").toString();
        NativeStderr.Run<Long> r = NativeStderr.capture("no layers", () -> jni.load(noLayers, 256));
        assertEquals(0L, (long) r.value);
        assertTrue(r.err, r.err.contains("the model has no layers"));
        r = NativeStderr.capture("lone surrogate", () -> jni.load(echo + "\uD83D", 256));
        assertEquals(0L, (long) r.value);
        assertEquals("EngineJni.load: chemin refusé (surrogate isolé ou NUL) : " + echo + "\uFFFD\n", r.err);
        long h = jni.load(echo, 256);
        assertEquals("<|im_start|>", jni.generateRaw(h, "Salut<|im_start|>", 1));
        jni.free(h);
    }
}
