"""mel_vad_probe as a process: exit codes, every stderr line, the dumped mel.

usage: test_mel_vad_probe.py <mel_vad_probe>

Expected figures come from independent references: the mel statistics and the dump from the
numpy log-mel reference (bit-exact, so the printed statistics must be identical), the detector
counts from a plain Python transcription of the RMS detector.
"""
import os
import resource
import signal
import stat
import subprocess
import sys

import numpy as np

import mel_ref
import tooltest as tt
from gen_mel import mel_dir
from gen_speech import speech_dir

PROBE = sys.argv[1]
BASIS_PATH = os.path.join(mel_dir(), "mel_filters.bin")
BASIS = np.fromfile(BASIS_PATH, dtype=np.float32)
SPEECH = os.path.join(speech_dir(), "en_16k.wav")
TMP = tt.tmpdir("tools_probe_")
BASIS_LINE = "mel_basis Whisper [80, 201] OK (16080 f32)\n"
failures = []


def check(name, cond, detail=""):
    if not cond:
        failures.append(f"{name}: {detail}")
        print(f"FAIL {name}: {detail}", flush=True)


def run(*args, env=None, cwd=None, max_file_bytes=None):
    e = dict(os.environ)
    e.pop("YDSTT_DUMP_MEL", None)
    e.update(env or {})

    def limit():  # a disk that fills up part way: writes past the limit fail (EFBIG)
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (max_file_bytes, max_file_bytes))

    return subprocess.run([PROBE, *args], capture_output=True, text=True, env=e, cwd=cwd or TMP,
                          preexec_fn=limit if max_file_bytes else None)


def vad_ref(pcm):
    """The RMS detector with the probe's settings: 1600-sample blocks, threshold 150, 3 in, 8 out."""
    speech_run = silence_run = 0
    in_speech = False
    n_speech = n_end = 0
    blocks = len(pcm) // 1600
    for k in range(blocks):
        fr = pcm[k * 1600:(k + 1) * 1600].astype(np.float64)
        rms = np.float32(np.sqrt(np.sum(fr * fr) / 1600.0))
        end = False
        if rms >= np.float32(150):
            speech_run += 1
            silence_run = 0
            if not in_speech and speech_run >= 3:
                in_speech = True
        else:
            silence_run += 1
            if in_speech:
                if silence_run >= 8:
                    in_speech, end, speech_run = False, True, 0
            else:
                speech_run = 0
        n_speech += in_speech
        n_end += end
    return n_speech, blocks, n_end


def expected_ok(pcm, rate, dump=None):
    mel, F = mel_ref.compute(pcm.astype(np.float32) / np.float32(32768), BASIS, mel_ref.WHISPER)
    flat = mel.ravel()
    total = np.cumsum(flat.astype(np.float64))[-1]  # storage order, double
    mean = np.float32(total / flat.size)
    s = BASIS_LINE
    s += "wav : %d samples @ %d Hz = %.2f s\n" % (len(pcm), rate, len(pcm) / rate)
    if rate != 16000:
        s += "WARNING: sr=%d != 16000 (resample externe requis)\n" % rate
    s += "mel computed : [80 mels, %d frames] = %d f32 (cible 80 x 3000 Whisper)\n" % (F, flat.size)
    s += "mel stats : min=%.4f  max=%.4f  mean=%.4f\n" % (float(flat.min()), float(flat.max()), float(mean))
    s += "(plage Whisper attendue ~[-1.0, 0.5])\n"
    s += "\n=== VAD RMS test (frame=1600=100ms, seuil=150) ===\n"
    s += "VAD : %d frames de parole / %d total, %d end-of-speech\n" % vad_ref(pcm)
    if dump:
        s += "mel dumped -> %s\n" % dump
    return s, mel


# --- recordings that run through: stats, detector, optional dump --------------------------------
speech_pcm = tt.read_pcm16(SPEECH)
p8k = tt.sox(SPEECH, os.path.join(TMP, "speech_8k.wav"), "-r", "8000")
silence = np.zeros(16000, np.int16)
tone2s = tt.tone(2.0, 300)                         # RMS ~212 throughout
ends8 = np.concatenate([tt.tone(1.0, 300), np.zeros(8 * 1600, np.int16)])
ends7 = np.concatenate([tt.tone(1.0, 300), np.zeros(7 * 1600 + 900, np.int16)])
RUNS = [
    # name, path, pcm, rate, counts fixed by hand (speech, blocks, ends) or None
    ("speech", SPEECH, speech_pcm, 16000, None),
    ("speech_8k", p8k, tt.read_pcm16(p8k), 8000, None),
    ("silence_1s", tt.pcm16_file(os.path.join(TMP, "sil1.wav"), silence), silence, 16000, (0, 10, 0)),
    ("silence_1_05s", tt.pcm16_file(os.path.join(TMP, "sil105.wav"), np.zeros(16800, np.int16)),
     np.zeros(16800, np.int16), 16000, (0, 10, 0)),
    ("tone", tt.pcm16_file(os.path.join(TMP, "tone.wav"), tone2s), tone2s, 16000, (18, 20, 0)),
    ("tone_then_8_silent", tt.pcm16_file(os.path.join(TMP, "e8.wav"), ends8), ends8, 16000, (15, 18, 1)),
    ("tone_then_7_silent", tt.pcm16_file(os.path.join(TMP, "e7.wav"), ends7), ends7, 16000, (15, 17, 0)),
    ("shorter_than_one_block", tt.pcm16_file(os.path.join(TMP, "short.wav"), tone2s[:1599]), tone2s[:1599], 16000,
     (0, 0, 0)),
]
for name, path, pcm, rate, counts in RUNS:
    if counts is not None:
        check(name + " detector reference", vad_ref(pcm) == counts, f"{vad_ref(pcm)} != {counts}")
    dump = os.path.join(TMP, name + ".mel") if name in ("speech", "speech_8k", "shorter_than_one_block") else None
    r = run(BASIS_PATH, path, env={"YDSTT_DUMP_MEL": dump} if dump else None)
    want, mel = expected_ok(pcm, rate, dump)
    check(name + " exit", r.returncode == 0, r.returncode)
    check(name + " stderr", r.stderr == want, f"\n--- got\n{r.stderr}--- want\n{want}")
    check(name + " stdout", r.stdout == "", repr(r.stdout))
    if dump:
        got = np.fromfile(dump, dtype=np.float32) if os.path.exists(dump) else np.zeros(0, np.float32)
        check(name + " dump size", got.size == 80 * 3000, got.size)
        check(name + " dump values", got.size == mel.size and np.array_equal(got, mel.ravel()), "differs")

# Without the variable nothing is written.
quiet = tt.tmpdir("tools_probe_quiet_")
r = run(BASIS_PATH, SPEECH, cwd=quiet)
check("no dump without variable", r.returncode == 0 and os.listdir(quiet) == [] and "dumped" not in r.stderr,
      os.listdir(quiet))
# A dump that cannot be written whole: exit 4 with its line, and no file (not a truncated one) at
# the path; a device is written to but never removed.
for name, dump, cap in (("unopenable dump", os.path.join(TMP, "missing_dir", "x.mel"), None),
                        ("dump on a full disk", "/dev/full", None),
                        ("dump cut by the file size limit", os.path.join(TMP, "cut.mel"), 4096)):
    r = run(BASIS_PATH, SPEECH, env={"YDSTT_DUMP_MEL": dump}, max_file_bytes=cap)
    check(name, r.returncode == 4 and r.stderr.endswith("mel dump FAIL -> %s\n" % dump) and "dumped" not in r.stderr,
          (r.returncode, r.stderr[-200:]))
    if dump.startswith("/dev/"):
        check(name + " leaves the device", stat.S_ISCHR(os.stat(dump).st_mode), "gone")
    else:
        check(name + " leaves no file", not os.path.exists(dump), "partial file left")

# --- refusals ---------------------------------------------------------------------------------
stereo = tt.sox(SPEECH, os.path.join(TMP, "stereo.wav"), "-c", "2")
bits8 = tt.sox(SPEECH, os.path.join(TMP, "u8.wav"), "-b", "8", "-e", "unsigned-integer")
empty_data = tt.write_bytes(os.path.join(TMP, "empty.wav"),
                              tt.riff(tt.chunk(b"fmt ", tt.fmt_body()), tt.chunk(b"data", b"")))
no_fmt = tt.write_bytes(os.path.join(TMP, "nofmt.wav"), tt.riff(tt.chunk(b"data", b"\1\0\2\0")))
not_riff = tt.write_bytes(os.path.join(TMP, "text.wav"), b"hello, not a wave file")
missing = os.path.join(TMP, "absent.wav")
long_basis = tt.write_bytes(os.path.join(TMP, "long_basis.bin"), BASIS.tobytes() + b"\0\0\0\0")
REFUSALS = [
    # name, args, exit, stderr
    ("no_args", [], 1, "usage: %s <mel_filters.bin> <audio16k_mono.wav>\n" % PROBE),
    ("one_arg", [BASIS_PATH], 1, "usage: %s <mel_filters.bin> <audio16k_mono.wav>\n" % PROBE),
    ("basis_missing", [os.path.join(TMP, "nob.bin"), SPEECH], 2,
     "ydrela_mel::load_mel_basis: open %s FAIL\n" % os.path.join(TMP, "nob.bin")),
    ("basis_one_value_more", [long_basis, SPEECH], 2,
     "ydrela_mel::load_mel_basis: %s contient 16081 f32, attendu 16080 (=80 mels x 201 bins)\n" % long_basis),
    ("stereo", [BASIS_PATH, stereo], 3, BASIS_LINE + "WAV mono 16-bit attendu (got ch=2 bps=16)\n"),
    ("bits8", [BASIS_PATH, bits8], 3, BASIS_LINE + "WAV mono 16-bit attendu (got ch=1 bps=8)\n"),
    ("data_before_fmt", [BASIS_PATH, no_fmt], 3, BASIS_LINE + "WAV mono 16-bit attendu (got ch=0 bps=0)\n"),
    ("empty_data", [BASIS_PATH, empty_data], 3, BASIS_LINE),
    ("not_riff", [BASIS_PATH, not_riff], 3, BASIS_LINE + "not RIFF/WAVE\n"),
    ("missing_wav", [BASIS_PATH, missing], 3, BASIS_LINE + "open %s FAIL\n" % missing),
]
for name, args, code, err in REFUSALS:
    r = run(*args)
    check(name + " exit", r.returncode == code, r.returncode)
    check(name + " stderr", r.stderr == err, f"\n--- got\n{r.stderr}--- want\n{err}")
    check(name + " stdout", r.stdout == "", repr(r.stdout))

# The standard library is carried inside the program; inference libraries are looked up next to it.
problems = tt.runtime_problems(PROBE)
check("static runtime and $ORIGIN first", not problems, problems)

if failures:
    print(f"{len(failures)} failure(s)")
    sys.exit(1)
print("mel_vad_probe: all checks passed")
