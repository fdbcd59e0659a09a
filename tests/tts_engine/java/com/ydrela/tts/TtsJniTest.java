package com.ydrela.tts;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;

import static com.ydrela.testing.HandleTable.refused;
import static com.ydrela.testing.HandleTable.row;

import com.ydrela.testing.HandleTable;
import com.ydrela.testing.Natives;
import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * TtsJni through libydrela_tts on the generated model. The run sets YDTTS_STDERR_LOG, so every
 * line the library writes lands in that file, which each nativeLoad truncates.
 */
public class TtsJniTest {
    private static Path fx;
    private static Path tmp;
    private static Path log;

    @BeforeClass
    public static void setUp() throws IOException {
        Natives.load("ydrela_tts");
        fx = Paths.get(System.getenv("TTS_MODEL_FX"));
        log = Paths.get(System.getenv("YDTTS_STDERR_LOG"));
        tmp = Files.createTempDirectory("tts_jni_test");
    }

    @AfterClass
    public static void tearDown() throws IOException {
        try (var walk = Files.walk(tmp)) {
            walk.sorted((a, b) -> b.compareTo(a)).forEach(p -> p.toFile().delete());
        }
    }

    private static long load(Path modelDir) {
        return TtsJni.nativeLoad(fx.resolve("talker.gguf").toString(), fx.resolve("vocab.gguf").toString(),
                modelDir.toString(), false, 2, true);
    }

    private static int[] speak(long h, String text, Path out, int maxFrames) {
        // greedy talker and code predictor
        return TtsJni.nativeSynthesize(h, text, out == null ? null : out.toString(), maxFrames, 7, 1, 1,
                0.0f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f);
    }

    private static String logText() throws IOException {
        return new String(Files.readAllBytes(log), StandardCharsets.UTF_8);
    }

    @Test
    public void loadSpeakFree() throws IOException {
        long h = load(fx.resolve("model"));
        assertNotEquals(0L, h);
        assertTrue(logText().contains("cp_cache=1, spk_enc=1)\n"));
        Path wav = tmp.resolve("speak.wav");
        int[] r = speak(h, "Bonjour tout le monde.", wav, 6);
        assertEquals(7, r.length);
        assertEquals(Arrays.toString(r), 0, r[0]);
        assertTrue(r[1] >= 1 && r[1] <= 6);
        assertEquals(44L + 2L * 1920L * r[1], Files.size(wav));
        for (int i = 2; i < 7; i++) assertTrue(r[i] >= 0);
        // total = prefill + talker + cp + decoder before truncation to whole milliseconds
        int parts = r[3] + r[4] + r[5] + r[6];
        assertTrue(Arrays.toString(r), r[2] >= parts && r[2] <= parts + 4);

        // null text and null path reach the engine as its bad-argument status
        assertArrayEquals(new int[] {-1, 0, 0, 0, 0, 0, 0}, speak(h, null, wav, 6));
        assertArrayEquals(new int[] {-1, 0, 0, 0, 0, 0, 0}, speak(h, "x", null, 6));
        TtsJni.nativeFree(h);
    }

    @Test
    public void handleZero() {
        assertArrayEquals(new int[] {-100, 0, 0, 0, 0, 0, 0}, speak(0L, "Bonjour.", tmp.resolve("z.wav"), 4));
        assertFalse(TtsJni.nativeSetVoiceWav(0L, fx.resolve("voice_en.wav").toString()));
        TtsJni.nativeFree(0L);
        assertFalse(new File(tmp.resolve("z.wav").toString()).exists());
    }

    @Test
    public void failedLoadGivesZero() throws IOException {
        assertEquals(0L, TtsJni.nativeLoad(fx.resolve("talker.gguf").toString(), fx.resolve("vocab.gguf").toString(),
                tmp.resolve("nowhere").toString(), false, 2, true));
        assertTrue(logText().contains("tts_engine_load: no manifest_text\n"));
        assertEquals(0L, TtsJni.nativeLoad(null, null, null, false, 2, true));
        assertTrue(logText().contains("tts_engine_load: talker_gguf et dump_dir requis\n"));
    }

    @Test
    public void voiceChangesTheSpeechAndStaysWithItsHandle() throws IOException {
        long h = load(fx.resolve("model"));
        assertNotEquals(0L, h);
        Path plain = tmp.resolve("plain.wav"), en = tmp.resolve("en.wav"), noise = tmp.resolve("noise.wav");
        assertEquals(0, speak(h, "Bonjour.", plain, 4)[0]);
        assertTrue(TtsJni.nativeSetVoiceWav(h, fx.resolve("voice_en.wav").toString()));
        assertEquals(0, speak(h, "Bonjour.", en, 4)[0]);
        byte[] plainBytes = Files.readAllBytes(plain), enBytes = Files.readAllBytes(en);
        assertFalse("the stored voice must reach the prompt", Arrays.equals(plainBytes, enBytes));

        // a failed encoding keeps the stored voice
        String bad = fx.resolve("voice_bad.wav").toString();
        assertFalse(TtsJni.nativeSetVoiceWav(h, bad));
        assertTrue(logText().contains("nativeSetVoiceWav: encodage FAIL pour " + bad + "\n"));
        Path again = tmp.resolve("again.wav");
        assertEquals(0, speak(h, "Bonjour.", again, 4)[0]);
        assertArrayEquals(enBytes, Files.readAllBytes(again));

        // the second voice replaces the first
        assertTrue(TtsJni.nativeSetVoiceWav(h, fx.resolve("voice_noise.wav").toString()));
        assertEquals(0, speak(h, "Bonjour.", noise, 4)[0]);
        assertFalse(Arrays.equals(enBytes, Files.readAllBytes(noise)));
        TtsJni.nativeFree(h);

        // a new engine starts with the directory's voice, even at the same address
        long h2 = load(fx.resolve("model"));
        Path fresh = tmp.resolve("fresh.wav");
        assertEquals(0, speak(h2, "Bonjour.", fresh, 4)[0]);
        assertArrayEquals(plainBytes, Files.readAllBytes(fresh));
        TtsJni.nativeFree(h2);
    }

    @Test
    public void withoutFilterbankNoSpeakerEncoder() throws IOException {
        Path dir = tmp.resolve("no_mel");
        Files.createDirectories(dir);
        try (var files = Files.list(fx.resolve("model"))) {
            for (Path p : (Iterable<Path>) files::iterator) {
                if (!p.getFileName().toString().equals("mel_basis_qwen3tts.bin")) {
                    Files.createSymbolicLink(dir.resolve(p.getFileName()), p.toRealPath());
                }
            }
        }
        long h = load(dir);
        assertNotEquals(0L, h);
        String loadLog = logText();
        assertTrue(loadLog.contains("spk_enc=0)\n"));
        assertFalse(loadLog.contains("speaker_encoder_load FAIL"));
        String ref = fx.resolve("voice_en.wav").toString();
        assertFalse(TtsJni.nativeSetVoiceWav(h, ref));
        String l = logText();
        int a = l.indexOf("tts_engine_encode_speaker_wav: speaker encoder non chargé\n");
        int b = l.indexOf("nativeSetVoiceWav: encodage FAIL pour " + ref + "\n");
        assertTrue(l, a >= 0 && b > a);
        TtsJni.nativeFree(h);
    }

    @Test
    public void everyLoadTruncatesTheLog() throws IOException {
        long h = load(fx.resolve("model"));
        TtsJni.nativeFree(h);
        long h2 = load(fx.resolve("model"));
        String l = logText();
        assertEquals(l.indexOf("tts_engine_load: "), l.lastIndexOf("tts_engine_load: "));
        assertTrue(l.contains("tts_engine_load: "));
        TtsJni.nativeFree(h2);
    }

    // Handles the application may get wrong: 0, freed, freed twice, made up. Each answers the
    // failure value with one line, and the process goes on.
    @Test
    public void deadHandlesFailCleanly() throws IOException {
        long freed = load(fx.resolve("model"));
        assertNotEquals(0L, freed);
        TtsJni.nativeFree(freed);
        final long madeUp = 0x5eed1234L;
        String voice = fx.resolve("voice_en.wav").toString();
        Path wav = tmp.resolve("dead.wav");
        int[] noEngine = {-100, 0, 0, 0, 0, 0, 0};
        HandleTable.check(
            row("free twice", () -> TtsJni.nativeFree(freed), refused("TtsJni.nativeFree", freed)),
            row("synthesize freed", () -> speak(freed, "Bonjour.", wav, 4), noEngine,
                refused("TtsJni.nativeSynthesize", freed)),
            row("synthesize made up", () -> speak(madeUp, "Bonjour.", wav, 4), noEngine,
                refused("TtsJni.nativeSynthesize", madeUp)),
            row("synthesize zero", () -> speak(0L, "Bonjour.", wav, 4), noEngine,
                refused("TtsJni.nativeSynthesize", 0L)),
            row("voice freed", () -> TtsJni.nativeSetVoiceWav(freed, voice), false,
                refused("TtsJni.nativeSetVoiceWav", freed)),
            row("voice made up", () -> TtsJni.nativeSetVoiceWav(madeUp, voice), false,
                refused("TtsJni.nativeSetVoiceWav", madeUp)),
            row("voice zero", () -> TtsJni.nativeSetVoiceWav(0L, voice), false,
                refused("TtsJni.nativeSetVoiceWav", 0L)),
            row("free made up", () -> TtsJni.nativeFree(madeUp), refused("TtsJni.nativeFree", madeUp)),
            row("free zero", () -> TtsJni.nativeFree(0L), ""));
        assertFalse(Files.exists(wav));

        // the process lives on, and a fresh engine speaks
        long h = load(fx.resolve("model"));
        assertNotEquals(0L, h);
        assertEquals(0, speak(h, "Bonjour.", wav, 4)[0]);
        TtsJni.nativeFree(h);
    }

    // A free during a request waits for it: the request ends normally (or, when the free came
    // first, is refused); the engine is never used after its release.
    @Test
    public void freeDuringARequestWaitsForIt() throws Exception {
        long h = load(fx.resolve("model"));
        assertNotEquals(0L, h);
        Path wav = tmp.resolve("race.wav");
        AtomicReference<int[]> result = new AtomicReference<>();
        Thread request = new Thread(() -> result.set(speak(h, "Bonjour tout le monde.", wav, 6)));
        request.start();
        Thread.sleep(20);
        TtsJni.nativeFree(h);
        request.join();
        int[] r = result.get();
        assertTrue(Arrays.toString(r), r[0] == 0 || r[0] == -100);
        if (r[0] == 0) assertEquals(44L + 2L * 1920L * r[1], Files.size(wav));
        assertArrayEquals(new int[] {-100, 0, 0, 0, 0, 0, 0}, speak(h, "Bonjour.", wav, 4));
    }
    // A freed handle stays unknown after a new engine took its memory: the stale handle neither
    // speaks with the new engine nor frees it.
    @Test
    public void aFreedHandleNeverReachesTheNextEngine() throws IOException {
        Path wav = tmp.resolve("stale.wav");
        long old = load(fx.resolve("model"));
        assertNotEquals(0L, old);
        TtsJni.nativeFree(old);
        long h = load(fx.resolve("model"));
        assertNotEquals(0L, h);
        assertNotEquals(old, h);
        int[] noEngine = {-100, 0, 0, 0, 0, 0, 0};
        HandleTable.check(
            row("speak with the stale handle", () -> speak(old, "Bonjour.", wav, 2), noEngine,
                refused("TtsJni.nativeSynthesize", old)),
            row("free the stale handle", () -> TtsJni.nativeFree(old), refused("TtsJni.nativeFree", old)));
        assertEquals(0, speak(h, "Bonjour.", wav, 2)[0]);
        TtsJni.nativeFree(h);
    }

    // Thread counts from the application reach the libraries as 1 .. the process's cores.
    @Test
    public void anyThreadCountLoadsAndSpeaks() throws IOException {
        for (int n : new int[] {Integer.MAX_VALUE, 1000, 0, -1, Integer.MIN_VALUE}) {
            long h = TtsJni.nativeLoad(fx.resolve("talker.gguf").toString(), fx.resolve("vocab.gguf").toString(),
                    fx.resolve("model").toString(), false, n, true);
            assertNotEquals("nThreads " + n, 0L, h);
            Path wav = tmp.resolve("threads.wav");
            int[] r = speak(h, "Bonjour.", wav, 2);
            assertEquals("nThreads " + n + ": " + Arrays.toString(r), 0, r[0]);
            TtsJni.nativeFree(h);
        }
    }

    // Texts and output paths with characters beyond U+FFFF reach the tokenizer and the file system as
    // UTF-8; a surrogate without its partner is U+FFFD in a text and refuses a path; a write that
    // fails (a full disk) is status -6.
    @Test
    public void textsPathsAndFailedWrites() throws IOException {
        long h = load(fx.resolve("model"));
        assertNotEquals(0L, h);
        String emoji = "\uD83D\uDE00";
        Path named = tmp.resolve("voix " + emoji + ".wav");
        int[] r = speak(h, "Bonjour " + emoji + ".", named, 2);
        assertEquals(Arrays.toString(r), 0, r[0]);
        assertTrue("the file landed under its own name", Files.exists(named));
        // the name on disk is the character's four UTF-8 bytes
        byte[] want = ("voix " + emoji + ".wav").getBytes(StandardCharsets.UTF_8);
        boolean found = false;
        for (String name : tmp.toFile().list()) found |= Arrays.equals(name.getBytes(StandardCharsets.UTF_8), want);
        assertTrue(found);

        assertEquals(0, speak(h, "Bonjour \uD83D.", tmp.resolve("lone_text.wav"), 2)[0]);

        String lonePath = tmp.resolve("x").toString() + "\uD83D.wav";
        r = TtsJni.nativeSynthesize(h, "Bonjour.", lonePath, 2, 7, 1, 1, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f);
        assertEquals(Arrays.toString(r), -1, r[0]);
        assertTrue(logText().contains("TtsJni.nativeSynthesize: chemin refusé (surrogate isolé ou NUL) : "));
        assertEquals(0L, TtsJni.nativeLoad(fx.resolve("talker.gguf").toString() + "\uDE00",
                fx.resolve("vocab.gguf").toString(), fx.resolve("model").toString(), false, 2, true));

        r = speak(h, "Bonjour.", Paths.get("/dev/full"), 2);
        assertEquals(Arrays.toString(r), -6, r[0]);
        assertTrue(logText().contains("tts_engine_synthesize: WAV write FAIL /dev/full\n"));
        assertTrue("the device stays", Files.exists(Paths.get("/dev/full")) && !Files.isRegularFile(Paths.get("/dev/full")));
        TtsJni.nativeFree(h);
    }

    // Model files the engine cannot use are refused at load: a code-predictor table longer than its
    // 15 x 2048 x 1024 floats, a talker without layers.
    @Test
    public void modelsThatCannotBeHeldAreRefused() throws IOException {
        Path dir = Files.createDirectories(tmp.resolve("long_table"));
        for (File f : fx.resolve("model").toFile().listFiles()) {
            if (!f.getName().equals("cp_heads.bin")) Files.createSymbolicLink(dir.resolve(f.getName()), f.toPath());
        }
        long bytes = 15L * 2048 * 1024 * 4;
        try (java.io.RandomAccessFile f = new java.io.RandomAccessFile(dir.resolve("cp_heads.bin").toFile(), "rw")) {
            f.setLength(bytes + 4);  // sparse: reads as zeros
        }
        assertEquals(0L, load(dir));
        assertTrue(logText().contains("cp_heads.bin: " + (bytes + 4) + " octets, attendu " + bytes + "\n"));

        String noLayers = Paths.get(System.getenv("YDRELA_BAD_MODELS"), "block_count_zero.gguf").toString();
        assertEquals(0L, TtsJni.nativeLoad(noLayers, fx.resolve("vocab.gguf").toString(),
                fx.resolve("model").toString(), false, 2, true));
        assertTrue(logText().contains("talker load FAIL " + noLayers + "\n"));
    }
}
