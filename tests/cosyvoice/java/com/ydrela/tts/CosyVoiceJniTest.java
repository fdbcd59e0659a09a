package com.ydrela.tts;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import static com.ydrela.testing.HandleTable.refused;
import static com.ydrela.testing.HandleTable.row;

import com.ydrela.testing.HandleTable;
import com.ydrela.testing.Natives;
import java.io.File;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import org.junit.After;
import org.junit.Before;
import org.junit.BeforeClass;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;

/**
 * The CosyVoice bridge against the stand-in library, which records every call it receives and
 * counts its live objects. Expected samples follow the stand-in's documented output rule
 * (platform/cosyvoice/cosyvoice.cpp), recomputed here on their own.
 */
public class CosyVoiceJniTest {
    private static final String[] SWITCHES = {"CV_REFLOW", "CV_NFE", "CV_STREAM", "CV_STREAM_CACHE", "CV_PROMPT_DET"};
    private static final String VOICE_LOG =
            "prompt_init;tts_context_new;set_text_normalization(0);set_split_text(1)";
    private static final String FREE_VOICE_LOG = "tts_context_free;prompt_free;prompt_speech_free";

    @Rule public TemporaryFolder tmp = new TemporaryFolder();

    private String modelPath;
    private int liveBefore;

    @BeforeClass
    public static void loadLibraries() {
        // The bridge first: it must find libcosyvoice through the default search path on its own.
        Natives.load("cosyvoice_jni");
        Natives.loadTestLib("ydrela_cosyvoice_standin_jni");
    }

    @Before
    public void setUp() throws IOException {
        // Against a baseline, so that one failed test does not fail all those after it.
        liveBefore = CosyVoiceStandIn.live("all");
        File m = tmp.newFile("model.bin");
        Files.write(m.toPath(), new byte[] {1, 2, 3});
        modelPath = m.getPath();
        CosyVoiceStandIn.reset();
    }

    @After
    public void nothingLeaks() {
        assertEquals("live objects of the library", liveBefore, CosyVoiceStandIn.live("all"));
    }

    // --- helpers -------------------------------------------------------------------------------

    /** PCM16 mono WAV with the given frame count and an optional extra chunk before the data. */
    private String wav(String name, int frames, boolean extraChunk) throws IOException {
        byte[] list = extraChunk ? "LIST\4\0\0\0abcd".getBytes(StandardCharsets.ISO_8859_1) : new byte[0];
        ByteBuffer b = ByteBuffer.allocate(44 + list.length + 2 * frames).order(ByteOrder.LITTLE_ENDIAN);
        b.put("RIFF".getBytes(StandardCharsets.US_ASCII)).putInt(36 + list.length + 2 * frames);
        b.put("WAVE".getBytes(StandardCharsets.US_ASCII));
        b.put("fmt ".getBytes(StandardCharsets.US_ASCII)).putInt(16);
        b.putShort((short) 1).putShort((short) 1).putInt(24000).putInt(48000).putShort((short) 2).putShort((short) 16);
        b.put(list);
        b.put("data".getBytes(StandardCharsets.US_ASCII)).putInt(2 * frames);
        for (int i = 0; i < frames; i++) b.putShort((short) ((i * 97) % 20000 - 10000));
        File f = tmp.newFile(name);
        Files.write(f.toPath(), b.array());
        return f.getPath();
    }

    /** The stand-in's output for this text, reference length and received speed. */
    private static float[] expected(String text, int refFrames, float speed) {
        byte[] utf8 = text.getBytes(StandardCharsets.UTF_8);
        long points = text.codePointCount(0, text.length());
        long sum = 0;
        for (byte x : utf8) sum += x & 0xff;
        long h = (sum + refFrames) % 1001;
        int count = (int) (points * 1200.0 / (double) speed);
        float[] out = new float[count];
        for (int i = 0; i < count; i++) out[i] = (float) (((long) i * 37 + h) % 1001 - 500) / 100.0f;
        return out;
    }

    private static String takeLog() {
        String l = CosyVoiceStandIn.log();
        CosyVoiceStandIn.reset();
        return l;
    }

    private static void assertNoVoiceObjects(String what) {
        assertEquals(what + ": prompt speech", 0, CosyVoiceStandIn.live("prompt_speech"));
        assertEquals(what + ": prompt", 0, CosyVoiceStandIn.live("prompt"));
        assertEquals(what + ": synthesis context", 0, CosyVoiceStandIn.live("tts_context"));
    }

    // --- load ----------------------------------------------------------------------------------

    @Test
    public void switchesAreWrittenBeforeTheBackendStartsAndStay() {
        Object[][] cases = {
            {0, "2"}, {-3, "2"}, {Integer.MIN_VALUE, "2"}, {1, "1"}, {10, "10"},
            {12345678, "12345678"}, {Integer.MAX_VALUE, "2147483647"},
        };
        boolean unset = false;
        for (Object[] c : cases) {
            int nfe = (Integer) c[0];
            String nfeText = (String) c[1];
            // Stale values must be overwritten; absent ones must exist by the time the backend starts.
            for (String s : SWITCHES) CosyVoiceStandIn.setenv(s, unset ? null : "stale");
            unset = !unset;
            CosyVoiceStandIn.reset();

            long model = CosyVoiceJni.nativeLoad(modelPath, nfe);
            assertNotEquals("nfe " + nfe, 0L, model);
            for (String s : SWITCHES) {
                String want = s.equals("CV_NFE") ? nfeText : "1";
                assertEquals("nfe " + nfe + ": " + s + " at backend start", want, CosyVoiceStandIn.switchAtInit(s));
                assertEquals("nfe " + nfe + ": " + s + " after load", want, CosyVoiceStandIn.getenv(s));
            }
            assertEquals("nfe " + nfe,
                    "init_backend(null);default_params;load(" + modelPath + ",defaults)", takeLog());
            CosyVoiceJni.nativeFree(model);
            assertEquals("free", takeLog());
        }
    }

    @Test
    public void lastLoadDecidesTheStepCount() {
        long a = CosyVoiceJni.nativeLoad(modelPath, 10);
        long b = CosyVoiceJni.nativeLoad(modelPath, -1);
        assertNotEquals(0L, a);
        assertNotEquals(0L, b);
        assertNotEquals(a, b);
        assertEquals(2, CosyVoiceStandIn.live("model"));
        assertEquals("2", CosyVoiceStandIn.getenv("CV_NFE"));
        CosyVoiceJni.nativeFree(a);
        CosyVoiceJni.nativeFree(b);
    }

    @Test
    public void failedLoadsReturnZeroAndKeepNothing() throws IOException {
        String dir = tmp.newFolder("dir").getPath();
        String missing = new File(tmp.getRoot(), "missing.bin").getPath();
        // {model path given, path the library must receive, injected fault}
        String[][] cases = {
            {missing, missing, null},
            {dir, dir, null},
            {null, "", null},
            {modelPath, modelPath, "cosyvoice_load_from_file_with_params"},
        };
        for (String[] c : cases) {
            CosyVoiceStandIn.setenv("CV_REFLOW", null);
            CosyVoiceStandIn.reset();
            if (c[2] != null) assertTrue(CosyVoiceStandIn.failNext(c[2]));
            assertEquals("model " + c[0], 0L, CosyVoiceJni.nativeLoad(c[0], 5));
            assertEquals("init_backend(null);default_params;load(" + c[1] + ",defaults)", takeLog());
            assertEquals(0, CosyVoiceStandIn.live("model"));
        }
        // The switches are written even when the model then fails to load.
        assertEquals("1", CosyVoiceStandIn.getenv("CV_REFLOW"));
        assertEquals("5", CosyVoiceStandIn.getenv("CV_NFE"));
    }

    @Test
    public void aFailedBackendStartStillLoads() {
        assertTrue(CosyVoiceStandIn.failNext("cosyvoice_init_backend_from_path"));
        long model = CosyVoiceJni.nativeLoad(modelPath, 3);
        assertNotEquals(0L, model);
        assertEquals("init_backend(null);default_params;load(" + modelPath + ",defaults)", takeLog());
        CosyVoiceJni.nativeFree(model);
    }

    // --- voices --------------------------------------------------------------------------------

    @Test
    public void voiceIsBuiltConfiguredAndReleasedInOrder() throws IOException {
        String refA = wav("a.wav", 480, false);
        String refB = wav("b.wav", 1001 + 7, true);
        long model = CosyVoiceJni.nativeLoad(modelPath, 10);
        takeLog();

        long a = CosyVoiceJni.nativeLoadVoice(model, refA);
        assertNotEquals(0L, a);
        assertEquals("prompt_speech_load(" + refA + ");" + VOICE_LOG, takeLog());
        long b = CosyVoiceJni.nativeLoadVoice(model, refB);
        assertNotEquals(0L, b);
        assertNotEquals(a, b);
        takeLog();
        for (String kind : new String[] {"prompt_speech", "prompt", "tts_context"})
            assertEquals(kind, 2, CosyVoiceStandIn.live(kind));

        // Each voice speaks through its own context: the references differ in length, so do the samples.
        String text = "Bonjour";
        assertArrayEquals(expected(text, 480, 1f), CosyVoiceJni.nativeSynthesize(a, text, 1f), 0f);
        assertArrayEquals(expected(text, 1008, 1f), CosyVoiceJni.nativeSynthesize(b, text, 1f), 0f);
        assertEquals("zero_shot(Bonjour,1,norm=0,split=1);zero_shot(Bonjour,1,norm=0,split=1)", takeLog());

        // Freeing the model leaves its voices to their owner.
        CosyVoiceJni.nativeFree(model);
        assertEquals("free", takeLog());
        assertEquals(2, CosyVoiceStandIn.live("tts_context"));
        CosyVoiceJni.nativeFreeVoice(a);
        assertEquals(FREE_VOICE_LOG, takeLog());
        CosyVoiceJni.nativeFreeVoice(b);
        assertEquals(FREE_VOICE_LOG, takeLog());
    }

    @Test
    public void failedVoicesReleaseWhatTheyBuiltNewestFirst() throws IOException {
        String good = wav("good.wav", 300, false);
        String empty = wav("empty.wav", 0, false);
        String missing = new File(tmp.getRoot(), "nothing.wav").getPath();
        File text = tmp.newFile("speech.txt");
        Files.write(text.toPath(), "not a wav file at all, just words".getBytes(StandardCharsets.US_ASCII));
        long model = CosyVoiceJni.nativeLoad(modelPath, 10);

        // {path, injected fault, library calls expected}
        String[][] cases = {
            {missing, null, "prompt_speech_load(" + missing + ")"},
            {text.getPath(), null, "prompt_speech_load(" + text.getPath() + ")"},
            {null, null, "prompt_speech_load()"},
            {empty, null, "prompt_speech_load(" + empty + ");prompt_init;prompt_speech_free"},
            {good, "cosyvoice_prompt_init_from_prompt_speech",
                "prompt_speech_load(" + good + ");prompt_init;prompt_speech_free"},
            {good, "cosyvoice_tts_context_new",
                "prompt_speech_load(" + good + ");prompt_init;tts_context_new;prompt_free;prompt_speech_free"},
        };
        for (String[] c : cases) {
            CosyVoiceStandIn.reset();
            if (c[1] != null) assertTrue(CosyVoiceStandIn.failNext(c[1]));
            String what = c[0] + " / " + c[1];
            assertEquals(what, 0L, CosyVoiceJni.nativeLoadVoice(model, c[0]));
            assertEquals(what, c[2], takeLog());
            assertNoVoiceObjects(what);
        }

        // No model: nothing reaches the library.
        assertEquals(0L, CosyVoiceJni.nativeLoadVoice(0L, good));
        assertEquals("", takeLog());
        assertNoVoiceObjects("model 0");
        CosyVoiceJni.nativeFree(model);
    }

    // --- synthesis -----------------------------------------------------------------------------

    @Test
    public void speedIsPassedWhenPositiveElseOne() throws IOException {
        String ref = wav("ref.wav", 640, false);
        long model = CosyVoiceJni.nativeLoad(modelPath, 10);
        long voice = CosyVoiceJni.nativeLoadVoice(model, ref);
        String text = "Ça coûte 5 €, d'accord ?";  // multi-byte UTF-8: points and bytes differ
        float[][] cases = {
            {1f, 1f}, {0.5f, 0.5f}, {2f, 2f}, {1.3f, 1.3f},
            {0f, 1f}, {-0f, 1f}, {-2f, 1f}, {Float.NaN, 1f}, {Float.NEGATIVE_INFINITY, 1f},
        };
        for (float[] c : cases) {
            CosyVoiceStandIn.reset();
            float[] got = CosyVoiceJni.nativeSynthesize(voice, text, c[0]);
            assertEquals("speed " + c[0] + " received", Float.floatToRawIntBits(c[1]),
                    Float.floatToRawIntBits(CosyVoiceStandIn.lastSpeed()));
            // Copied as delivered: values reach +-5, nothing clamped or scaled.
            assertArrayEquals("speed " + c[0], expected(text, 640, c[1]), got, 0f);
            assertTrue(CosyVoiceStandIn.log().startsWith("zero_shot(" + text + ","));
        }
        CosyVoiceJni.nativeFreeVoice(voice);
        CosyVoiceJni.nativeFree(model);
    }

    @Test
    public void failedOrEmptySynthesisGivesNullAndKeepsTheVoice() throws IOException {
        String ref = wav("ref.wav", 500, false);
        long model = CosyVoiceJni.nativeLoad(modelPath, 10);
        long voice = CosyVoiceJni.nativeLoadVoice(model, ref);
        takeLog();

        assertNull(CosyVoiceJni.nativeSynthesize(0L, "hello", 1f));
        assertEquals("no voice: nothing reaches the library", "", takeLog());

        // {text, injected fault}
        String[][] cases = {
            {"", null},  // the library succeeds with no samples
            {null, null},
            {"hello", "cosyvoice_tts_zero_shot"},
            {"hello", "cosyvoice_tts_zero_shot:null"},
            {"hello", "cosyvoice_tts_zero_shot:empty"},
            {"hello", "cosyvoice_tts_zero_shot:negative"},
        };
        for (String[] c : cases) {
            CosyVoiceStandIn.reset();
            if (c[1] != null) assertTrue(CosyVoiceStandIn.failNext(c[1]));
            String what = c[0] + " / " + c[1];
            assertNull(what, CosyVoiceJni.nativeSynthesize(voice, c[0], 1f));
            String sent = c[0] == null ? "" : c[0];
            assertEquals(what, "zero_shot(" + sent + ",1,norm=0,split=1)", takeLog());
            assertEquals(what, 1, CosyVoiceStandIn.live("tts_context"));
        }
        // The voice still works afterwards.
        assertArrayEquals(expected("hello", 500, 1f), CosyVoiceJni.nativeSynthesize(voice, "hello", 1f), 0f);
        CosyVoiceJni.nativeFreeVoice(voice);
        CosyVoiceJni.nativeFree(model);
    }

    @Test
    public void freeingZeroHandlesDoesNothing() {
        CosyVoiceJni.nativeFreeVoice(0L);
        CosyVoiceJni.nativeFree(0L);
        assertEquals("", CosyVoiceStandIn.log());
    }

    // Handles the application may get wrong: 0, freed, freed twice, made up, or a model passed as
    // a voice (and the other way round). Each answers the failure value with one line, and nothing
    // reaches the library.
    @Test
    public void deadAndForeignHandlesFailCleanly() throws IOException {
        String ref = wav("ref.wav", 400, false);
        long model = CosyVoiceJni.nativeLoad(modelPath, 10);
        long freedModel = CosyVoiceJni.nativeLoad(modelPath, 10);
        long voice = CosyVoiceJni.nativeLoadVoice(model, ref);
        long freedVoice = CosyVoiceJni.nativeLoadVoice(model, ref);
        assertNotEquals(0L, freedVoice);
        CosyVoiceJni.nativeFreeVoice(freedVoice);
        CosyVoiceJni.nativeFree(freedModel);
        takeLog();
        final long madeUp = 0x5eed1234L;
        HandleTable.check(
            row("voice freed twice", () -> CosyVoiceJni.nativeFreeVoice(freedVoice),
                refused("CosyVoiceJni.nativeFreeVoice", freedVoice)),
            row("speak with a freed voice", () -> CosyVoiceJni.nativeSynthesize(freedVoice, "hello", 1f), null,
                refused("CosyVoiceJni.nativeSynthesize", freedVoice)),
            row("speak with the model as the voice", () -> CosyVoiceJni.nativeSynthesize(model, "hello", 1f), null,
                refused("CosyVoiceJni.nativeSynthesize", model)),
            row("speak with a made-up voice", () -> CosyVoiceJni.nativeSynthesize(madeUp, "hello", 1f), null,
                refused("CosyVoiceJni.nativeSynthesize", madeUp)),
            row("speak with voice 0", () -> CosyVoiceJni.nativeSynthesize(0L, "hello", 1f), null,
                refused("CosyVoiceJni.nativeSynthesize", 0L)),
            row("free the model as a voice", () -> CosyVoiceJni.nativeFreeVoice(model),
                refused("CosyVoiceJni.nativeFreeVoice", model)),
            row("free a made-up voice", () -> CosyVoiceJni.nativeFreeVoice(madeUp),
                refused("CosyVoiceJni.nativeFreeVoice", madeUp)),
            row("free voice 0", () -> CosyVoiceJni.nativeFreeVoice(0L), ""),
            row("voice on a freed model", () -> CosyVoiceJni.nativeLoadVoice(freedModel, ref), 0L,
                refused("CosyVoiceJni.nativeLoadVoice", freedModel)),
            row("voice on a voice", () -> CosyVoiceJni.nativeLoadVoice(voice, ref), 0L,
                refused("CosyVoiceJni.nativeLoadVoice", voice)),
            row("voice on model 0", () -> CosyVoiceJni.nativeLoadVoice(0L, ref), 0L,
                refused("CosyVoiceJni.nativeLoadVoice", 0L)),
            row("model freed twice", () -> CosyVoiceJni.nativeFree(freedModel),
                refused("CosyVoiceJni.nativeFree", freedModel)),
            row("free a voice as the model", () -> CosyVoiceJni.nativeFree(voice),
                refused("CosyVoiceJni.nativeFree", voice)),
            row("free model 0", () -> CosyVoiceJni.nativeFree(0L), ""));
        assertEquals("", takeLog());

        // the process lives on; the handles passed as the wrong kind still work, and so do fresh ones
        assertArrayEquals(expected("hello", 400, 1f), CosyVoiceJni.nativeSynthesize(voice, "hello", 1f), 0f);
        long fresh = CosyVoiceJni.nativeLoadVoice(model, ref);
        assertArrayEquals(expected("hi", 400, 1f), CosyVoiceJni.nativeSynthesize(fresh, "hi", 1f), 0f);
        CosyVoiceJni.nativeFreeVoice(fresh);
        CosyVoiceJni.nativeFreeVoice(voice);
        CosyVoiceJni.nativeFree(model);
    }
    // Models and voices freed and made again: the library's objects come back at the same
    // addresses, the handles never do. A stale handle is refused and cannot free the live object.
    @Test
    public void aFreedHandleNeverReachesTheNextObject() throws IOException {
        String ref = wav("ref.wav", 300, false);
        for (int i = 0; i < 20; i++) {
            long oldModel = CosyVoiceJni.nativeLoad(modelPath, 10);
            long oldVoice = CosyVoiceJni.nativeLoadVoice(oldModel, ref);
            CosyVoiceJni.nativeFreeVoice(oldVoice);
            CosyVoiceJni.nativeFree(oldModel);
            long model = CosyVoiceJni.nativeLoad(modelPath, 10);
            long voice = CosyVoiceJni.nativeLoadVoice(model, ref);
            assertNotEquals(oldModel, model);
            assertNotEquals(oldVoice, voice);
            takeLog();
            HandleTable.check(
                row("speak with the stale voice", () -> CosyVoiceJni.nativeSynthesize(oldVoice, "hello", 1f), null,
                    refused("CosyVoiceJni.nativeSynthesize", oldVoice)),
                row("voice on the stale model", () -> CosyVoiceJni.nativeLoadVoice(oldModel, ref), 0L,
                    refused("CosyVoiceJni.nativeLoadVoice", oldModel)),
                row("free the stale voice", () -> CosyVoiceJni.nativeFreeVoice(oldVoice),
                    refused("CosyVoiceJni.nativeFreeVoice", oldVoice)),
                row("free the stale model", () -> CosyVoiceJni.nativeFree(oldModel),
                    refused("CosyVoiceJni.nativeFree", oldModel)));
            assertEquals("", takeLog());
            assertArrayEquals(expected("hello", 300, 1f), CosyVoiceJni.nativeSynthesize(voice, "hello", 1f), 0f);
            CosyVoiceJni.nativeFreeVoice(voice);
            CosyVoiceJni.nativeFree(model);
        }
    }

    // Characters beyond U+FFFF reach the library as their four UTF-8 bytes; a surrogate without
    // its partner is U+FFFD in a text and refuses a path, before the library sees it.
    @Test
    public void supplementaryCharactersAndLoneSurrogates() throws IOException {
        String ref = wav("ref.wav", 300, false);
        long model = CosyVoiceJni.nativeLoad(modelPath, 10);
        long voice = CosyVoiceJni.nativeLoadVoice(model, ref);
        String[][] texts = {
            {"smile \uD83D\uDE00 !", "smile \uD83D\uDE00 !"},
            {"\uD83D\uDE00\uD83D\uDE01", "\uD83D\uDE00\uD83D\uDE01"},
            {"lone \uD83D high", "lone \uFFFD high"},
            {"lone \uDE00 low", "lone \uFFFD low"},
        };
        for (String[] t : texts) {
            takeLog();
            assertArrayEquals(t[0], expected(t[1], 300, 1f), CosyVoiceJni.nativeSynthesize(voice, t[0], 1f), 0f);
            assertTrue(t[0], CosyVoiceStandIn.log().startsWith("zero_shot(" + t[1] + ","));
        }
        takeLog();
        String loneModel = modelPath + "\uD83D";
        String loneRef = ref + "\uDE00";
        HandleTable.check(
            row("model path", () -> CosyVoiceJni.nativeLoad(loneModel, 10), 0L,
                "CosyVoiceJni.nativeLoad: chemin refusé (surrogate isolé ou NUL) : " + modelPath + "\uFFFD\n"),
            row("speech path", () -> CosyVoiceJni.nativeLoadVoice(model, loneRef), 0L,
                "CosyVoiceJni.nativeLoadVoice: chemin refusé (surrogate isolé ou NUL) : " + ref + "\uFFFD\n"));
        assertEquals("nothing reached the library", "", takeLog());
        CosyVoiceJni.nativeFreeVoice(voice);
        CosyVoiceJni.nativeFree(model);
    }
}
