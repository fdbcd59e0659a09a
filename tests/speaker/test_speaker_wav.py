"""Reference WAV reading, through spk_embed_tool, against the numpy reader of speaker_ref:

- accepted files: the tool's x-vector must equal, bit for bit, the encoder's x-vector of the
  waveform the numpy reader derives (so the engine's reader produced exactly that waveform), and
  agree with the float64 reference of the whole chain (reference mel, reference graph);
- refused files: exit 3, the reader's exact message, no output file.
What is checked is the reader: the encoder is a narrow one and the speech conversions are short
(gen_speaker.speaker_wav_dir), since every x-vector is computed twice, under emulation on arm64."""
import os
import sys
import tempfile

import numpy as np

import speaker_ref
from gen_speaker import speaker_wav_dir
from side_by_side import pool, start

PROBE, TOOL = sys.argv[1], sys.argv[2]
FX = speaker_wav_dir()
GGUF = os.path.join(FX, "enc_narrow.gguf")
BASIS = os.path.join(FX, "mel_basis.bin")
# End to end against the float64 chain: see test_speaker_forward.py for why half-precision
# roundings inside the graph allow ~2e-4 of relative difference; 1e-3 keeps the same margin.
TOL = 1e-3

# file -> samples reaching the encoder (None: not checked here), or the expected refusal.
ACCEPTED = {
    "en_24000_m16.wav": None,
    "en_16000_m16.wav": None,
    "en_22050_m16.wav": None,
    "en_44100_m16.wav": None,
    "en_48000_m24.wav": None,
    "enfr_48000_s16.wav": None,
    "enfr_24000_s24.wav": None,
    "enfr_16000_s24.wav": None,
    "long_48000_s16.wav": 15 * 24000,       # capped to the first 15 s, then halved
    "long_22050_m24.wav": int(24000 / 22050 * 15 * 22050),
    "sec_16000_m16.wav": 24000,             # 1 s at 16 kHz: the last output reuses the last frame
    "list_odd.wav": 24000,                  # odd LIST chunk and its pad byte skipped
    "fmt_ext.wav": 24000,                   # 40-byte fmt, extensible tag: read as PCM
    "truncated.wav": 48000,                 # declares 2 s, holds 1 s: the rest is silence
    "edges_24000_m24.wav": 24004,
    "n385.wav": 385,
}
REFUSED = {
    "not_riff.wav": "not a RIFF/WAVE file\n",
    "tiny.wav": "not a RIFF/WAVE file\n",
    "pcm8.wav": "WAV must be 16/24-bit mono/stereo (got ch=1 bps=8 sr=24000 data_off=44)\n",
    "pcm32.wav": "WAV must be 16/24-bit mono/stereo (got ch=1 bps=32 sr=24000 data_off=44)\n",
    "ch3.wav": "WAV must be 16/24-bit mono/stereo (got ch=3 bps=16 sr=24000 data_off=44)\n",
    "data_before_fmt.wav": "WAV must be 16/24-bit mono/stereo (got ch=0 bps=0 sr=0 data_off=20)\n",
    "fmt14.wav": "WAV must be 16/24-bit mono/stereo (got ch=1 bps=0 sr=24000 data_off=42)\n",
    "no_data.wav": "WAV must be 16/24-bit mono/stereo (got ch=1 bps=16 sr=24000 data_off=-1)\n",
    "empty_data.wav": "",          # no samples: empty without a message
    "two_frames_96000.wav": "",    # resampled length 0: empty without a message
    # one frame is not resampled: the rate warning, then the mel front-end refuses it
    "one_frame_48000.wav": "speaker_encoder_encode_wav: sample rate 48000 != 24000\n",
    "n384.wav": "",                # refused by the mel front-end (its own line, if any, follows)
}
MEL_REFUSES = {"one_frame_48000.wav", "n384.wav"}


def f32_norm(v):
    acc = np.float32(0)
    for x in v:
        acc = np.float32(acc + np.float32(x * x))
    return float(np.sqrt(acc))


def main():
    W = speaker_ref.load_gguf(GGUF)
    basis = np.fromfile(BASIS, dtype=np.float32)
    failures = []
    threads = int(os.environ.get("YDTTS_SPK_THREADS", "1"))
    wav = {name: os.path.join(FX, "wav", name) for name in list(ACCEPTED) + list(REFUSED)}
    with tempfile.TemporaryDirectory() as tmp, pool(threads) as ex:
        # Every program at once, the longest files first; the references are computed meanwhile.
        runs = {}
        for name in sorted(ACCEPTED, key=lambda n: -os.path.getsize(wav[n])):
            wave, rate = speaker_ref.read_wav(wav[name])
            assert wave is not None and rate == 24000, (name, rate)
            out, wf, xv = (os.path.join(tmp, name + ext) for ext in (".xv", ".f32", ".xv_wave"))
            wave.tofile(wf)
            runs[name] = (wave, out, xv, start(ex, [TOOL, GGUF, BASIS, wav[name], out]),
                          start(ex, [PROBE, GGUF, BASIS, wf, xv]))
        refused = {name: start(ex, [TOOL, GGUF, BASIS, wav[name], os.path.join(tmp, name + ".refused")])
                   for name in REFUSED}

        for name, want_n in ACCEPTED.items():
            wave, out, xv, tool, probe = runs[name]
            if want_n is not None and len(wave) != want_n:
                failures.append(f"{name}: reference reader gives {len(wave)} samples, expected {want_n}")
            mel, T = speaker_ref.mel(wave, basis)
            ref, _ = speaker_ref.forward(W, mel)
            r = tool.result()
            if r.returncode != 0:
                failures.append(f"{name}: exit {r.returncode}: {r.stderr}")
                continue
            got = np.fromfile(out, dtype=np.float32)
            line = f"x_vector norm={f32_norm(got):.3f} -> {out}\n"
            if r.stderr != line or r.stdout:
                failures.append(f"{name}: stderr {r.stderr!r} stdout {r.stdout!r}, expected stderr {line!r}")
            p = probe.result()
            same = p.returncode == 0 and open(xv, "rb").read() == open(out, "rb").read()
            err = float(np.max(np.abs(got - ref)) / np.max(np.abs(ref)))
            ok = same and err <= TOL and got.size == 1024
            print(f"{'ok  ' if ok else 'FAIL'} {name}: {len(wave)} samples, T={T}, "
                  f"bit-equal to the reference waveform: {same}, chain err={err:.2e}")
            if not ok:
                failures.append(f"{name}: bit-equal {same}, err {err:.2e}")

        for name, msg in REFUSED.items():
            wave, info = speaker_ref.read_wav(wav[name])
            out = os.path.join(tmp, name + ".refused")
            r = refused[name].result()
            if name in MEL_REFUSES:
                stderr_ok = r.stderr.startswith(msg) and len(wave) <= 384
            else:
                stderr_ok = r.stderr == msg and (wave is None and info == msg or wave is not None and len(wave) == 0)
            ok = r.returncode == 3 and stderr_ok and not r.stdout and not os.path.exists(out)
            print(f"{'ok  ' if ok else 'FAIL'} {name}: exit {r.returncode}, stderr {r.stderr!r}")
            if not ok:
                failures.append(f"{name}: exit {r.returncode}, stderr {r.stderr!r}, expected {msg!r}")
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
