"""stt_bench as a process: word sorting, YDSTT_RUNS, per-file lines, skips, streams, exit codes.

usage: test_stt_bench.py <stt_bench>

The transcripts expected on speech and on silence are those the Whisper fixture is built to give
(gen_whisper.EXPECTED), independent of the tool. Timings vary: each result line is parsed and
formatted again with the tool's format, so widths and fixed text are checked to the byte.
"""
import os
import re
import shutil
import subprocess
import sys

import numpy as np

import tooltest as tt
from gen_speech import speech_dir
from gen_whisper import EXPECTED, EXPECTED_SILENCE, model_dir

BENCH = sys.argv[1]
MODEL = model_dir()
SPEECH = speech_dir()
TMP = tt.tmpdir("tools_stt_bench_")
EN = os.path.join(SPEECH, "en_16k.wav")
failures = []

LINE = re.compile(rb"^\[(\d+)/(\d+) run=(\d+)\] (.*?) +: mel +(\d+) enc +(\d+) dec +(\d+) \( *(\d+) tok\) "
                  rb"total +(\d+) ms \| text='(.*)'$", re.S)


def check(name, cond, detail=""):
    if not cond:
        failures.append(name)
        print(f"FAIL {name}: {detail}", flush=True)


def run(*args, runs=None, cwd=None, merged=False):
    env = dict(os.environ)
    env.pop("YDSTT_RUNS", None)
    if runs is not None:
        env["YDSTT_RUNS"] = runs
    return subprocess.run([BENCH, *args], env=env, cwd=cwd or TMP, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT if merged else subprocess.PIPE)


def own_err(stderr):
    """stderr without the engine's own load lines."""
    return [l for l in stderr.decode().split("\n") if not l.startswith("stt_engine_load:")]


def results(name, stdout, want):
    """want: list of (pos, run, base, (text bytes, tokens)). Each line is re-formatted exactly."""
    lines = stdout.split(b"\n")
    check(name + " ends with newline", lines[-1] == b"", stdout[-80:])
    lines = lines[:-1]
    check(name + " line count", len(lines) == len(want), b"\n".join(lines))
    for line, (pos, run_i, base, (text, tok)) in zip(lines, want):
        m = LINE.match(line)
        check(name + " line form", m is not None, line)
        if not m:
            continue
        mel, enc, dec, ntok, total = (int(m.group(i)) for i in (5, 6, 7, 8, 9))
        again = ("[%d/%d run=%d] %-30s : mel %3d enc %3d dec %4d (%2d tok) total %4d ms | text='"
                 % (pos, pos, run_i, base, mel, enc, dec, tok, total)).encode() + text + b"'"
        check(name + " line", line == again, f"\n got  {line!r}\n want {again!r}")
        check(name + " total covers stages", total >= mel + enc + dec, line)


# --- files ------------------------------------------------------------------------------------
FR = shutil.copy(os.path.join(SPEECH, "fr_16k.wav"), os.path.join(TMP, "fr_16k.wav"))
LONG_NAME = "a_recording_name_longer_than_thirty_columns.wav"
shutil.copy(EN, os.path.join(TMP, LONG_NAME))
SILENCE = tt.pcm16_file(os.path.join(TMP, "silence.wav"), np.zeros(16000, np.int16))
STEREO = tt.sox(EN, os.path.join(TMP, "stereo.wav"), "-c", "2")
BITS24 = tt.sox(EN, os.path.join(TMP, "b24.wav"), "-b", "24")
RATE8K = tt.sox(EN, os.path.join(TMP, "r8k.wav"), "-r", "8000")
NO_FMT = tt.write_bytes(os.path.join(TMP, "nofmt.wav"),
                          tt.riff(tt.chunk(b"data", b"\1\0"), tt.chunk(b"fmt ", tt.fmt_body())))
FMT14 = tt.write_bytes(os.path.join(TMP, "fmt14.wav"),
                         tt.riff(tt.chunk(b"fmt ", tt.fmt_body(length=14)), tt.chunk(b"data", b"\1\0")))
EMPTY = tt.write_bytes(os.path.join(TMP, "empty.wav"),
                         tt.riff(tt.chunk(b"fmt ", tt.fmt_body()), tt.chunk(b"data", b"")))
ONE_BYTE = tt.write_bytes(os.path.join(TMP, "one.wav"),
                            tt.riff(tt.chunk(b"fmt ", tt.fmt_body()), tt.chunk(b"data", b"\1")))
# speech behind an odd-sized LIST chunk (its pad byte must be skipped too)
LISTED = tt.pcm16_file(os.path.join(TMP, "listed.wav"), tt.read_pcm16(EN),
                         extra_chunks=[tt.chunk(b"LIST", b"INFOabc")])
SPEECH_EN = EXPECTED["en"]

# --- one sequence: every kind of file, three runs, last language and hardware words win -----------
args = [MODEL, EN, "fr", STEREO, "htp", "silence.wav", BITS24, RATE8K, "--", NO_FMT, FMT14, EMPTY, ONE_BYTE,
        LISTED, LONG_NAME, "en", "cpu"]
paths = [a for a in args[1:] if a not in ("fr", "en", "auto", "cpu", "htp", "--")]
r = run(*args, runs="3")
check("sequence exit", r.returncode == 0, r.returncode)
want = []
for pos, base, res in ((1, "en_16k.wav", SPEECH_EN), (3, "silence.wav", EXPECTED_SILENCE),
                       (10, "listed.wav", SPEECH_EN), (11, LONG_NAME, SPEECH_EN)):
    want += [(pos, k, base, res) for k in range(3)]
results("sequence", r.stdout, want)
err = own_err(r.stderr)
want_err = [
    "", "=== Sequence de %d audios, 3 runs/audio, lang=en, CPU ===" % len(paths),
    "WAV mono 16-bit attendu (ch=2 bps=16)", "skip %s (read fail)" % STEREO,
    "WAV mono 16-bit attendu (ch=1 bps=24)", "skip %s (read fail)" % BITS24,
    "skip %s (sr=8000)" % RATE8K,
    "WAV mono 16-bit attendu (ch=0 bps=0)", "skip %s (read fail)" % NO_FMT,
    "WAV mono 16-bit attendu (ch=1 bps=0)", "skip %s (read fail)" % FMT14,
    "skip %s (read fail)" % EMPTY, "skip %s (read fail)" % ONE_BYTE, "",
]
check("sequence stderr", err == want_err, "\n".join(err))

# The streams are unbuffered: on one pipe the lines come in the order they were written.
r = run(MODEL, "cpu", EN, STEREO, FR, merged=True)
order = [l[:12] for l in r.stdout.decode().split("\n") if l.startswith(("[", "skip", "WAV"))]
check("interleaving", order == ["[1/1 run=0] ", "WAV mono 16-", "skip %s" % STEREO[:7], "[3/3 run=0] "], order)

# --- words --------------------------------------------------------------------------------------
for name, words, runs, lang, text in [
    ("default_language_fr", [], None, "fr", EXPECTED["fr"]),
    ("last_language_wins", ["en", "auto", "fr", "en"], None, "en", SPEECH_EN),
    ("runs_0_is_1", ["en"], "0", "en", SPEECH_EN),
    ("runs_negative_is_1", ["en"], "-5", "en", SPEECH_EN),
    ("runs_nonnumeric_is_1", ["en"], "x", "en", SPEECH_EN),
    ("runs_2", ["fr"], "2", "fr", EXPECTED["fr"]),
]:
    r = run(MODEL, FR, *words, "htp", "cpu", runs=runs)
    n = int(runs) if runs and runs.lstrip("-").isdigit() and int(runs) >= 2 else 1
    check(name + " exit", r.returncode == 0, r.returncode)
    results(name, r.stdout, [(1, 0 + k, "fr_16k.wav", text) for k in range(n)])
    check(name + " header", own_err(r.stderr)[:2] == ["", "=== Sequence de 1 audios, %d runs/audio, lang=%s, CPU ==="
                                                       % (n, lang)], own_err(r.stderr))

# htp is the default and the last of cpu/htp wins; this machine has no QNN provider, so the load fails.
for name, words in [("htp_default", []), ("htp_last", ["cpu", "htp"])]:
    r = run(MODEL, EN, *words)
    check(name + " exit 4", r.returncode == 4, r.returncode)
    check(name + " line", r.stderr.decode().endswith("stt_engine_load FAIL\n") and r.stdout == b"", r.stderr)

# A failed transcription is reported per run and the sequence goes on.
r = run(model_dir("dec_run_fail"), "cpu", EN, FR, runs="2")
check("transcribe fail exit", r.returncode == 0, r.returncode)
fails = [l for l in own_err(r.stderr) if l.startswith("transcribe")]
check("transcribe fail lines", fails == ["transcribe FAIL err=-6 on %s" % EN] * 2 +
      ["transcribe FAIL err=-6 on %s" % FR] * 2 and r.stdout == b"", fails)

# --- early ends -----------------------------------------------------------------------------------
USAGE = ("usage: %s <model_dir> <audio1.wav> [audio2.wav ...] [-- htp|cpu]\n"
         "  Si plusieurs audios passés, ils sont transcrits en séquence sur le même engine\n"
         "  (reproduit le pattern d'usage in-app où l'engine est load-once N transcribes).\n" % BENCH).encode()
for name, args, code, err in [
    ("no_args", [], 1, USAGE),
    ("model_only", [MODEL], 1, USAGE),
    ("no_audio_path", [os.path.join(TMP, "no_model"), "cpu"], 1, b"ERROR: au moins 1 audio requis\n"),
    ("only_words", [MODEL, "fr", "htp", "cpu", "auto"], 1, b"ERROR: au moins 1 audio requis\n"),
    # the two-hyphen separator of the usage line is not a file
    ("separator_only", [os.path.join(TMP, "no_model"), "--", "cpu"], 1, b"ERROR: au moins 1 audio requis\n"),
]:
    r = run(*args)
    check(name + " exit", r.returncode == code, r.returncode)
    check(name + " stderr", r.stderr == err and r.stdout == b"", r.stderr)
r = run(os.path.join(TMP, "no_model"), EN, "cpu")
check("load fail exit", r.returncode == 4, r.returncode)
check("load fail line", r.stderr.decode().endswith("stt_engine_load FAIL\n") and r.stdout == b"", r.stderr)

# The standard library is carried inside the program; inference libraries are looked up next to it.
problems = tt.runtime_problems(BENCH)
check("static runtime and $ORIGIN first", not problems, problems)

if failures:
    print("%d failure(s)" % len(failures))
    sys.exit(1)
print("stt_bench: all checks passed")
