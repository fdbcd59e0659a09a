"""tts_chain as a process on the small synthesis model: usage, fixture-mode refusal, load and
request failures, the report lines, the WAV written, and the settings that reach the engine."""
import os
import re
import sys

from gen_tts_model import tts_model_dir
from synthtest import Checks, run, scratch, wav_samples

TOOL = sys.argv[1]
HTP_STUB = sys.argv[2]  # a back-end library that registers a device named "HTP0"
FX = tts_model_dir()
MODEL = os.path.join(FX, "model")
TALKER = os.path.join(FX, "talker.gguf")
VOCAB = os.path.join(FX, "vocab.gguf")
BASE = {"YDTTS_TEXT": "Bonjour le monde", "YDTTS_VOCAB_GGUF": VOCAB, "YDTTS_THREADS": "2"}
ALL_VARS = ["YDTTS_TEXT", "YDTTS_VOCAB_GGUF", "YDTTS_THREADS", "YDTTS_CP_CACHE", "YDTTS_SPK_GGUF",
            "YDTTS_MEL_BASIS", "YDTTS_REF_WAV", "YDTTS_SEED", "YDTTS_CP_TEMP", "YDTTS_CP_TOPK", "YDTTS_CP_TOPP",
            "YDTTS_CP_REPP", "YDTTS_TEMP", "YDTTS_TOPK", "YDTTS_TOPP", "YDTTS_REPP", "YDTTS_STREAM_CHUNK"]

REPORT = re.compile(
    r"=== TTS : N=(\d+) frames \(audio (\S+)s\) en (\S+)s \(RTF (\S+)\) ===\n"
    r"  prefill (\S+)s \| talker_loop (\S+)s \| cp_loop (\S+)s \| decoder (\S+)s\n"
    r"  per-frame talker=(\S+)ms cp=(\S+)ms\n"
    r"((?:  STREAMING : TTFB=\S+s \(premier chunk audio prêt\) \| \d+ chunks\n)?)"
    r"WAV -> (.*)\n\Z")

c = Checks()


def chain(args, env=None):
    e = dict(BASE)
    e.update(env or {})
    return run([TOOL] + args, env=e, unset=ALL_VARS)


# --- usage and refusals before any model is read ---------------------------------------------
usage = (f"usage: {TOOL} <talker_gguf> <dump_dir> <out.wav> [cpu|htp] [max_steps]\n"
         "  Texte arbitraire :\n"
         f"    YDTTS_VOCAB_GGUF=/path/qwen3.gguf YDTTS_TEXT=\"phrase libre\" {TOOL} ...\n"
         "  Mode fixture (input_ids_full.bin) : aucune variable d'env requise.\n")
for args in ([], ["a", "b"]):
    c.eq(f"usage with {len(args)} args", chain(args), (1, usage, ""))

fixture_mode = ("tts_chain: mode fixture (input_ids_full.bin) demandé mais non implémenté\n"
                "  -> poser YDTTS_TEXT et YDTTS_VOCAB_GGUF pour utiliser le pipeline live.\n"
                "  (Le mode fixture a été déporté en branche fixture pour test_engine séparé.)\n")
for name, env in (("text only", {"YDTTS_TEXT": "x"}), ("vocab only", {"YDTTS_VOCAB_GGUF": VOCAB}),
                  ("neither", {})):
    # a missing talker shows that nothing was loaded before the refusal
    r = run([TOOL, "/nonexistent/talker.gguf", MODEL, "/tmp/x.wav"], env=env, unset=ALL_VARS)
    c.eq(f"fixture mode ({name})", r, (2, "", fixture_mode))

rc, out, err = chain(["/nonexistent/talker.gguf", MODEL, "/tmp/x.wav", "cpu", "2"])
c.eq("load failure status", (rc, out), (3, ""))
c.true("load failure line", err.endswith("tts_engine_load FAIL\n"), err[-200:])


def report(out):
    m = REPORT.match(out)
    c.true("report format", m is not None, repr(out))
    return m


with scratch() as d:
    # --- a request: report, WAV, directory with and without its slash --------------------------
    wavs = {}
    for tag, model in (("plain", MODEL), ("slash", MODEL + "/")):
        path = os.path.join(d, tag + ".wav")
        rc, out, err = chain([TALKER, model, path, "cpu", "3"])
        c.eq(f"exit ({tag})", rc, 0)
        m = report(out)
        if m:
            n = int(m.group(1))
            c.eq("frames", n, 3)
            c.eq("audio seconds (12 frames a second)", m.group(2), "%.2f" % (n / 12.0))
            total, audio = float(m.group(3)), n / 12.0
            c.true("RTF is total / audio", abs(float(m.group(4)) - total / audio) <= 0.01 + total * 0.002 / audio)
            talker, cp = float(m.group(6)), float(m.group(7))
            c.true("per-frame talker", abs(float(m.group(9)) - talker * 1000 / n) <= 0.05 + 0.5 / n)
            c.true("per-frame cp", abs(float(m.group(10)) - cp * 1000 / n) <= 0.05 + 0.5 / n)
            c.eq("no streaming line", m.group(11), "")
            c.eq("WAV line", m.group(12), path)
            c.eq("samples written", len(wav_samples(path)), n * 1920)
            wavs[tag] = open(path, "rb").read()
        c.true("talker on the CPU", "talker: CPU" in err)
    c.true("same files with or without the slash", wavs.get("plain") == wavs.get("slash"))

    # --- settings: explicit defaults change nothing, a set value does reach the engine ---------
    defaults = {"YDTTS_SEED": "42", "YDTTS_CP_TEMP": "0.9", "YDTTS_CP_TOPK": "50", "YDTTS_CP_TOPP": "0.95",
                "YDTTS_CP_REPP": "1.1", "YDTTS_TEMP": "0.9", "YDTTS_TOPK": "50", "YDTTS_TOPP": "0.95",
                "YDTTS_REPP": "1.1", "YDTTS_CP_CACHE": "1"}
    p = os.path.join(d, "explicit.wav")
    rc, out, err = chain([TALKER, MODEL, p, "HTP", "3"], defaults)
    c.eq("explicit defaults exit", rc, 0)
    c.true("explicit defaults give the same WAV", os.path.exists(p) and open(p, "rb").read() == wavs.get("plain"))
    c.true("'HTP' is not 'htp': CPU", "talker: CPU" in err)
    p = os.path.join(d, "seed.wav")
    rc, out, err = chain([TALKER, MODEL, p, "cpu", "3"], {"YDTTS_SEED": "43"})
    c.true("another seed, another WAV", rc == 0 and open(p, "rb").read() != wavs.get("plain"))

    # "htp" (exactly) puts the talker on HTP0, here the stand-in device loaded by the engine
    for word, want in (("htp", "talker: HTP0"), ("HTP", "talker: CPU"), ("cpu", "talker: CPU")):
        rc, out, err = chain([TALKER, MODEL, os.path.join(d, "dev.wav"), word, "1"], {"YDTTS_VULKAN_LIB": HTP_STUB})
        c.true(f"device word {word!r}", rc == 0 and want in err, err[-400:])

    # cached code prediction: on when unset, off for 0 and for an empty or non-numeric value
    for val, want in ((None, "cp_cache=1"), ("0", "cp_cache=0"), ("", "cp_cache=0"), ("x", "cp_cache=0"),
                      ("2", "cp_cache=1")):
        env = {} if val is None else {"YDTTS_CP_CACHE": val}
        rc, out, err = chain([TALKER, MODEL, os.path.join(d, "cache.wav"), "cpu", "1"], env)
        c.true(f"YDTTS_CP_CACHE={val!r}", rc == 0 and want in err, err[-300:])

    # --- a frame limit that is not a whole number >= 1 is refused before any model is read --------
    for word in ("abc", "0", "-3", "2x", ""):
        p = os.path.join(d, "refused.wav")
        r = chain(["/nonexistent/talker.gguf", MODEL, p, "gpu", word])
        c.eq(f"frame limit {word!r} refused", r,
             (1, "", f"tts_chain: max_steps invalide '{word}' (entier >= 1 attendu)\n"))
        c.true(f"frame limit {word!r}: no WAV", not os.path.exists(p))

    # --- streamed request: the TTFB line ----------------------------------------------------------
    p = os.path.join(d, "stream.wav")
    rc, out, err = chain([TALKER, MODEL, p, "cpu", "4"], {"YDTTS_STREAM_CHUNK": "2"})
    c.eq("streamed exit", rc, 0)
    m = report(out)
    if m:
        s = re.fullmatch(r"  STREAMING : TTFB=(\S+)s \(premier chunk audio prêt\) \| (\d+) chunks\n", m.group(11))
        c.true("streaming line", s is not None and float(s.group(1)) > 0 and int(s.group(2)) >= 1, out)

    # --- request failure: the engine's status and exit 4 ------------------------------------------
    rc, out, err = chain([TALKER, MODEL, os.path.join(d, "no", "such", "dir.wav"), "cpu", "2"])
    c.eq("request failure", (rc, out), (4, ""))
    c.true("request failure line", err.endswith("tts_engine_synthesize FAIL err=-6\n"), err[-300:])

    # --- reference voice ------------------------------------------------------------------------------
    spk = {"YDTTS_SPK_GGUF": os.path.join(MODEL, "speaker_encoder.gguf"),
           "YDTTS_MEL_BASIS": os.path.join(MODEL, "mel_basis_qwen3tts.bin")}
    voice = os.path.join(FX, "voice_en.wav")
    cases = (("no encoder", {"YDTTS_REF_WAV": voice}, "fail", voice),
             ("encoder, bad file", dict(spk, YDTTS_REF_WAV=os.path.join(FX, "voice_bad.wav")), "fail",
              os.path.join(FX, "voice_bad.wav")),
             ("encoder, speech", dict(spk, YDTTS_REF_WAV=voice), "ok", voice))
    voiced = None
    for name, env, want, path in cases:
        p = os.path.join(d, "voice.wav")
        rc, out, err = chain([TALKER, MODEL, p, "cpu", "3"], env)
        c.eq(f"voice {name}: exit", rc, 0)
        if want == "fail":
            c.true(f"voice {name}: FAIL line",
                   f"tts_chain: YDTTS_REF_WAV={path} FAIL (encoder missing or read FAIL)\n" in err, err[-400:])
            c.true(f"voice {name}: default voice", open(p, "rb").read() == wavs.get("plain"))
        else:
            c.true(f"voice {name}: x-vector line",
                   re.search(rf"^tts_chain: YDTTS_REF_WAV={re.escape(path)} -> x_vector\[1024\] in \d+\.\d{{3}}s$",
                             err, re.M) is not None, err[-400:])
            voiced = open(p, "rb").read()
    c.true("the reference voice changes the speech", voiced is not None and voiced != wavs.get("plain"))

c.done()
