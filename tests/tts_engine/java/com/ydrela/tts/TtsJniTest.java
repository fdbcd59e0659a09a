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
}
