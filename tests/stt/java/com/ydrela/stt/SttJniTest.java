package com.ydrela.stt;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;

import static com.ydrela.testing.HandleTable.refused;
import static com.ydrela.testing.HandleTable.row;

import com.ydrela.testing.HandleTable;
import com.ydrela.testing.Natives;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.regex.Pattern;
import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.Test;

/** SttJni from a real JVM on the generated Whisper pair (tests/fixtures/gen_whisper.py). */
public class SttJniTest {
    private static String models;
    private static long engine;
    private static short[] speech;

    @BeforeClass
    public static void setUp() throws IOException {
        Natives.load("ydrela_stt");
        models = System.getenv("STT_WHISPER_FX");
        engine = SttJni.nativeLoad(models + "/base", false, 1, 0);
        assertNotEquals(0L, engine);
        byte[] raw = Files.readAllBytes(Paths.get(System.getenv("STT_SPEECH_FX"), "en_16k.f32"));
        ByteBuffer bb = ByteBuffer.wrap(raw).order(ByteOrder.LITTLE_ENDIAN);
        speech = new short[raw.length / 4];
        for (int i = 0; i < speech.length; i++) speech[i] = (short) Math.round(bb.getFloat() * 32768.0f);
    }

    @AfterClass
    public static void tearDown() {
        SttJni.nativeFree(engine);
    }

    private static String[] fields(String line) {
        return line.split("\\|", -1);
    }

    // rtf as a C++ stream writes a float by default: six significant digits, no trailing zeros.
    private static final Pattern GENERAL = Pattern.compile("0|-?[1-9][0-9]*|-?[0-9]+\\.[0-9]*[1-9]|-?[0-9](\\.[0-9]*[1-9])?e[-+][0-9]{2,}");

    @Test
    public void transcriptionLine() {
        String line = SttJni.nativeTranscribe(engine, speech, 16000, "en", false);
        String[] f = fields(line);
        assertEquals(line, 8, f.length);
        assertEquals("0", f[0]);
        assertEquals("Hello world", f[1]);
        assertEquals("4", f[6]);
        int total = Integer.parseInt(f[5]);
        for (int i = 2; i <= 5; i++) assertTrue(line, Integer.parseInt(f[i]) >= 0);
        assertTrue(line, GENERAL.matcher(f[7]).matches());
        double durMs = speech.length / 16.0;
        assertEquals((float) (total / durMs), Float.parseFloat(f[7]), 1e-5 * Math.max(1.0, total / durMs));
    }

    @Test
    public void textReachesJavaIntact() {
        // null language: French; non-ASCII text; a character beyond U+FFFF becomes a surrogate pair.
        assertEquals("Bonjour \u00e0 tous", fields(SttJni.nativeTranscribe(engine, speech, 16000, null, false))[1]);
        assertEquals("[pt] ol\u00e1\uD83D\uDE00", fields(SttJni.nativeTranscribe(engine, speech, 16000, "pt", false))[1]);
        // a byte cut at the end of the text is not valid UTF-8: it arrives as U+FFFD, never a crash
        assertEquals("[nl]\uFFFD", fields(SttJni.nativeTranscribe(engine, speech, 16000, "nl", false))[1]);
        assertEquals("[it]\"q\\", fields(SttJni.nativeTranscribe(engine, speech, 16000, "it", false))[1]);
        // NUL travels in its two-byte form instead of cutting the line short
        assertEquals("0|[ru]\u0000!|", SttJni.nativeTranscribe(engine, speech, 16000, "ru", false).substring(0, 9));
    }

    @Test
    public void forceTranscribe() {
        assertEquals("Good day", fields(SttJni.nativeTranscribe(engine, speech, 16000, "auto", false))[1]);
        assertEquals("Guten Tag", fields(SttJni.nativeTranscribe(engine, speech, 16000, "auto", true))[1]);
    }

    @Test
    public void fixedAndFailureLines() {
        assertEquals("-1|||||||0|0.0", SttJni.nativeTranscribe(0L, speech, 16000, "en", false));
        assertEquals("-2|||||||0|0.0", SttJni.nativeTranscribe(engine, new short[0], 16000, "en", false));
        assertEquals("-2|||||||0|0.0", SttJni.nativeTranscribe(engine, null, 16000, "en", false));
        assertEquals("-10||0|0|0|0|0|0", SttJni.nativeTranscribe(engine, speech, 44100, "en", false));
    }

    @Test
    public void engineFailureKeepsTheTimesMeasured() {
        long broken = SttJni.nativeLoad(models + "/dec_run_fail", false, 1, 200);
        assertNotEquals(0L, broken);
        String[] f = fields(SttJni.nativeTranscribe(broken, speech, 16000, "fr", false));  // fails at step 3
        SttJni.nativeFree(broken);
        assertEquals(8, f.length);
        assertEquals("-6", f[0]);
        assertEquals("", f[1]);
        assertTrue(Integer.parseInt(f[2]) >= 0 && Integer.parseInt(f[3]) >= 0);
        assertEquals("0", f[4]);
        assertEquals("0", f[5]);
        assertEquals("0", f[6]);
        assertEquals("0", f[7]);
    }

    @Test
    public void loadSettingsAndFailures() {
        // what the counts become in the record: stt_jni_face_test; here, that none ends the process
        // or hangs (100000 threads once grew without end, then crashed inside ONNX Runtime)
        int[][] cases = {{2, 0}, {2, -5}, {1, 300}, {1, 1}, {0, 200}, {-7, 200}, {100000, 200},
            {Integer.MAX_VALUE, 200}, {Integer.MIN_VALUE, Integer.MIN_VALUE}};
        for (int[] c : cases) {
            long h = SttJni.nativeLoad(models + "/base", false, c[0], c[1]);
            assertNotEquals("threads " + c[0] + ", maxTokens " + c[1], 0L, h);
            SttJni.nativeFree(h);
        }
        assertEquals(0L, SttJni.nativeLoad(null, false, 1, 200));
        assertEquals(0L, SttJni.nativeLoad(models + "/nonexistent", false, 1, 200));
        // useHtp appends the QNN provider, which this machine's ONNX Runtime does not have.
        assertEquals(0L, SttJni.nativeLoad(models + "/base", true, 1, 200));
        SttJni.nativeFree(0L);
    }

    private static short[] level(int frames, int frameLen, int value) {
        short[] s = new short[frames * frameLen];
        java.util.Arrays.fill(s, (short) value);
        return s;
    }

    @Test
    public void voiceActivity() {
        long vad = SttJni.nativeVadNew(16000, 160, 500, 2, 3);
        assertNotEquals(0L, vad);
        assertEquals(0, SttJni.nativeVadPush(vad, level(1, 160, 600)));
        assertEquals(1, SttJni.nativeVadPush(vad, level(1, 160, -600)));
        assertEquals(1, SttJni.nativeVadPush(vad, level(2, 160, 0)));
        // speech ends and starts again within one push: the end wins
        short[] endThenSpeech = new short[5 * 160];
        java.util.Arrays.fill(endThenSpeech, 3 * 160, 5 * 160, (short) 700);
        assertEquals(2, SttJni.nativeVadPush(vad, endThenSpeech));
        assertEquals(1, SttJni.nativeVadPush(vad, new short[10]));  // shorter than a frame
        SttJni.nativeVadReset(vad);
        assertEquals(0, SttJni.nativeVadPush(vad, level(1, 160, 600)));
        assertEquals(-2, SttJni.nativeVadPush(vad, new short[0]));
        assertEquals(-2, SttJni.nativeVadPush(vad, null));
        assertEquals(-1, SttJni.nativeVadPush(0L, level(1, 160, 600)));
        SttJni.nativeVadReset(0L);
        SttJni.nativeVadFree(0L);
        SttJni.nativeVadFree(vad);
        long degenerate = SttJni.nativeVadNew(16000, 0, 0, 0, 0);
        assertEquals(0, SttJni.nativeVadPush(degenerate, level(1, 160, 600)));
        SttJni.nativeVadFree(degenerate);
    }

    // Handles the application may get wrong, for the engine and the detector: 0, freed, freed
    // twice, made up, or a handle of the other kind. Each answers the failure value with one line.
    @Test
    public void deadHandlesFailCleanly() {
        long freed = SttJni.nativeLoad(models + "/base", false, 1, 0);
        assertNotEquals(0L, freed);
        SttJni.nativeFree(freed);
        // the live detector is made first, so that it cannot take the freed one's address
        long vad = SttJni.nativeVadNew(16000, 160, 500, 2, 3);
        long vadFreed = SttJni.nativeVadNew(16000, 160, 500, 2, 3);
        assertNotEquals(0L, vadFreed);
        SttJni.nativeVadFree(vadFreed);
        final long madeUp = 0x5eed1234L;
        final String noEngine = "-1|||||||0|0.0";
        short[] loud = level(1, 160, 600);
        HandleTable.check(
            row("free twice", () -> SttJni.nativeFree(freed), refused("SttJni.nativeFree", freed)),
            row("transcribe freed", () -> SttJni.nativeTranscribe(freed, speech, 16000, "en", false), noEngine,
                refused("SttJni.nativeTranscribe", freed)),
            row("transcribe made up", () -> SttJni.nativeTranscribe(madeUp, speech, 16000, "en", false), noEngine,
                refused("SttJni.nativeTranscribe", madeUp)),
            row("transcribe zero", () -> SttJni.nativeTranscribe(0L, speech, 16000, "en", false), noEngine,
                refused("SttJni.nativeTranscribe", 0L)),
            row("transcribe a detector", () -> SttJni.nativeTranscribe(vad, speech, 16000, "en", false), noEngine,
                refused("SttJni.nativeTranscribe", vad)),
            row("free made up", () -> SttJni.nativeFree(madeUp), refused("SttJni.nativeFree", madeUp)),
            row("free a detector as an engine", () -> SttJni.nativeFree(vad), refused("SttJni.nativeFree", vad)),
            row("free zero", () -> SttJni.nativeFree(0L), ""),
            row("push freed", () -> SttJni.nativeVadPush(vadFreed, loud), -1, refused("SttJni.nativeVadPush", vadFreed)),
            row("push made up", () -> SttJni.nativeVadPush(madeUp, loud), -1, refused("SttJni.nativeVadPush", madeUp)),
            row("push zero", () -> SttJni.nativeVadPush(0L, loud), -1, refused("SttJni.nativeVadPush", 0L)),
            row("push an engine", () -> SttJni.nativeVadPush(engine, loud), -1, refused("SttJni.nativeVadPush", engine)),
            row("reset freed", () -> SttJni.nativeVadReset(vadFreed), refused("SttJni.nativeVadReset", vadFreed)),
            row("reset zero", () -> SttJni.nativeVadReset(0L), refused("SttJni.nativeVadReset", 0L)),
            row("detector free twice", () -> SttJni.nativeVadFree(vadFreed), refused("SttJni.nativeVadFree", vadFreed)),
            row("detector free made up", () -> SttJni.nativeVadFree(madeUp), refused("SttJni.nativeVadFree", madeUp)),
            row("detector free an engine", () -> SttJni.nativeVadFree(engine), refused("SttJni.nativeVadFree", engine)),
            row("detector free zero", () -> SttJni.nativeVadFree(0L), ""));

        // the process lives on; the engine and detector that were passed as the wrong kind still
        // work, and fresh ones do too
        assertEquals("Hello world", fields(SttJni.nativeTranscribe(engine, speech, 16000, "en", false))[1]);
        assertEquals(0, SttJni.nativeVadPush(vad, loud));
        SttJni.nativeVadFree(vad);
        long fresh = SttJni.nativeLoad(models + "/base", false, 1, 0);
        assertEquals("Hello world", fields(SttJni.nativeTranscribe(fresh, speech, 16000, "en", false))[1]);
        SttJni.nativeFree(fresh);
        long freshVad = SttJni.nativeVadNew(16000, 160, 500, 2, 3);
        assertEquals(0, SttJni.nativeVadPush(freshVad, loud));
        assertEquals(1, SttJni.nativeVadPush(freshVad, loud));
        SttJni.nativeVadFree(freshVad);
    }
    // A detector or engine freed and made again, many times over: the allocator hands the same
    // memory back, but never the handle. The stale handle is refused, and freeing it again does not
    // release the live object that took its place.
    @Test
    public void aFreedHandleNeverReachesTheNextObject() {
        short[] loud = level(1, 160, 600);
        for (int i = 0; i < 50; i++) {
            long old = SttJni.nativeVadNew(16000, 160, 500, 2, 3);
            SttJni.nativeVadFree(old);
            long vad = SttJni.nativeVadNew(16000, 160, 500, 2, 3);
            assertNotEquals(old, vad);
            HandleTable.check(
                row("push stale", () -> SttJni.nativeVadPush(old, loud), -1, refused("SttJni.nativeVadPush", old)),
                row("free stale", () -> SttJni.nativeVadFree(old), refused("SttJni.nativeVadFree", old)));
            assertEquals(0, SttJni.nativeVadPush(vad, loud));
            assertEquals(1, SttJni.nativeVadPush(vad, loud));
            SttJni.nativeVadFree(vad);
        }
        long old = SttJni.nativeLoad(models + "/base", false, 1, 0);
        SttJni.nativeFree(old);
        long fresh = SttJni.nativeLoad(models + "/base", false, 1, 0);
        assertNotEquals(old, fresh);
        HandleTable.check(
            row("transcribe stale", () -> SttJni.nativeTranscribe(old, speech, 16000, "en", false), "-1|||||||0|0.0",
                refused("SttJni.nativeTranscribe", old)),
            row("free stale", () -> SttJni.nativeFree(old), refused("SttJni.nativeFree", old)));
        assertEquals("Hello world", fields(SttJni.nativeTranscribe(fresh, speech, 16000, "en", false))[1]);
        SttJni.nativeFree(fresh);
    }

    // A model folder whose name holds a surrogate without its partner names no folder: refused with
    // its line. A language code with one is only a code the engine does not know ("fr").
    @Test
    public void stringsWithALoneSurrogate() {
        String dir = models + "/base\uD83D";
        HandleTable.check(
            row("load", () -> SttJni.nativeLoad(dir, false, 1, 0), 0L,
                "SttJni.nativeLoad: chemin refusé (surrogate isolé ou NUL) : " + models + "/base\uFFFD\n"));
        assertEquals("0", fields(SttJni.nativeTranscribe(engine, speech, 16000, "e\uD83D", false))[0]);
    }
}
