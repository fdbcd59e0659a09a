"""talker_cp_parity, talker_parity and talker_smoke as processes, on the reference dumps of
gen_tools_synth (numpy talker and code predictor) and the talkers of the small synthesis model."""
import ctypes
import os
import re
import shutil
import sys

import numpy as np

from gen_tools_synth import tools_synth_dir
from gen_tts_model import tts_model_dir
from synthtest import Checks, run, scratch
from tts_engine_ref import Talker

CP_PARITY, PARITY, SMOKE = sys.argv[1:4]
FX = tts_model_dir()
DUMP = os.path.join(tools_synth_dir(), "talker-dump")
TIES = os.path.join(tools_synth_dir(), "talker-dump-ties")
TALKER = os.path.join(FX, "talker.gguf")
GOLDEN = np.fromfile(os.path.join(DUMP, "codes_golden_NxCB.bin"), dtype="<i4").reshape(8, 16)
ENV = {"YDTTS_THREADS": "2"}


def f16_matrices(path):
    from gguf import GGUFReader
    return sum(1 for t in GGUFReader(path).tensors if len(t.shape) == 2 and np.asarray(t.data).dtype == np.float16)


N_F16_MATRICES = f16_matrices(os.path.join(DUMP, "cp_f16.gguf"))
c = Checks()


def copy_dump(dst, drop=(), manifest=None, edit=None):
    """A dump directory of links to the reference files, minus `drop`, with its own manifest and
    edited copies (edit: name -> function(array) for float32 files)."""
    os.makedirs(dst)
    for name in os.listdir(DUMP):
        if name in drop or (manifest is not None and name == "manifest.txt") or (edit and name in edit):
            continue
        os.symlink(os.path.realpath(os.path.join(DUMP, name)), os.path.join(dst, name))
    if manifest is not None:
        open(os.path.join(dst, "manifest.txt"), "w").write(manifest)
    for name, fn in (edit or {}).items():
        data = open(os.path.join(DUMP, name), "rb").read()
        out = fn(data)
        open(os.path.join(dst, name), "wb").write(out)
    return dst


MANIFEST = open(os.path.join(DUMP, "manifest.txt")).read()


def lines(out):
    return out.splitlines()


# ================================ talker_cp_parity ================================================
c.eq("cp_parity usage", run([CP_PARITY, TALKER, DUMP]),
     (1, f"usage: {CP_PARITY} <talker_gguf> <dump_dir> <out_codes.bin> [cpu|htp] [max_steps]\n", ""))

with scratch() as d:
    for max_steps, n in ((None, 8), ("5", 5), ("20", 8)):
        out_codes = os.path.join(d, f"codes_{max_steps}.bin")
        args = [CP_PARITY, TALKER, DUMP, out_codes, "cpu"] + ([max_steps] if max_steps else [])
        rc, out, err = run(args, env=ENV)
        L = lines(out)
        c.eq(f"cp_parity max_steps={max_steps}: exit", rc, 0)
        head = ["CP : ENABLED",
                f"manifest: T_prefill=6 N_steps_golden=8 N={n} n_embd=1024 n_vocab=3072 N_cb=16 cp_vocab=2048 eos=2150",
                "fixtures loaded", "device: CPU"]
        c.eq(f"cp_parity max_steps={max_steps}: head", L[:4], head)
        c.true("prefill line", len(L) > 4 and re.fullmatch(r"prefill OK \(T=6\) en \d+\.\d{3} s", L[4]) is not None)
        g = GOLDEN
        c.eq("prefill argmax", L[5:6], [f"prefill argmax CB0 = {g[0, 0]} (golden[0,0]={g[0, 0]}) ✓"])
        # the next input is summed in the reference's own order: exact
        steps = [s for s in range(n) if s <= 2 or s == n - 1]
        c.eq("step lines", L[6:6 + len(steps)],
             [f"  step {s}: cb0={g[s, 0]} golden={g[s, 0]}, next vs py: rmse=0.0000e+00 cos=1.000000" for s in steps])
        rest = L[6 + len(steps):]
        c.eq("DONE and matches", rest[:4], [f"DONE: N={n} (audio {n / 12.0:.2f} s @ 12Hz)",
                                           f"  CB0 match golden    : {n}/{n}",
                                           f"  All 16 codes match  : {n}/{n} (info, dépend du sampling Python)",
                                           "=== TIMING ==="])
        pats = [r"  Talker prefill \(T=6\) : \d+\.\d{3} s",
                rf"  Loop \(N={n} steps\)     : (\S+) s   talker_decode=(\S+), cp=(\S+), compose=(\S+), autres=(\S+)",
                r"  per-step talker       : \d+\.\d ms", r"  per-step CP \(15 pass\) : \d+\.\d ms",
                r"  Total Talker\+CP       : \d+\.\d{3} s -> RTF talker\+cp side = \d+\.\d{3}",
                rf"codes_engine -> {re.escape(out_codes)} \({n} frames \* 16 codebooks\)"]
        for p, line in zip(pats, rest[4:] + [""] * 6):
            c.true("report line", re.fullmatch(p, line) is not None, f"{p!r} vs {line!r}")
        c.eq("report length", len(rest), 10)
        c.true("codes file is the reference", open(out_codes, "rb").read() == GOLDEN[:n].tobytes())
        # the matrices stay as the file stores them (F16); only the norm weights are widened
        c.true("F16 matrices kept", f"cp_load: 56 tensors (f16 kept={N_F16_MATRICES}, f32={56 - N_F16_MATRICES})" in err,
               err[-400:])

    # --- tied logits: twin rows give equal logits bit for bit, the first maximum (lower code) wins ---
    out_codes = os.path.join(d, "ties.bin")
    rc, out, err = run([CP_PARITY, TALKER, TIES, out_codes, "cpu"], env=ENV)
    tied = np.fromfile(os.path.join(TIES, "codes_golden_NxCB.bin"), dtype="<i4").reshape(8, 16)
    c.true("ties: the fixture has ties", (tied != GOLDEN).sum() >= 20)
    c.true("ties: all codes match", rc == 0 and "  All 16 codes match  : 8/8 (info, dépend du sampling Python)" in out,
           out[-600:] + err[-300:])
    c.true("ties: the lower code of every tie", open(out_codes, "rb").read() == tied.tobytes())

    # --- without the code predictor; end-of-speech id met at frame 2, the loop goes on ----------------
    eos = int(GOLDEN[2, 0])
    first = min(s for s in range(8) if GOLDEN[s, 0] == eos)
    nocp = copy_dump(os.path.join(d, "nocp"), drop=("cp_f16.gguf",),
                     manifest=MANIFEST + f"codec_eos_token_id: {eos}\n")
    out_codes = os.path.join(d, "nocp.bin")
    rc, out, err = run([CP_PARITY, TALKER, nocp, out_codes, "cpu"], env=ENV)
    L = lines(out)
    c.eq("no cp: exit", rc, 0)
    c.eq("no cp: CP line", L[:1], ["CP : DISABLED (teacher-forced CB1..15)"])
    c.eq("EOS line once", [x for x in L if "EOS" in x], [f"  step {first}: EOS atteint"])
    c.true("no cp: loop runs to the end", "DONE: N=8 (audio 0.67 s @ 12Hz)" in L)
    c.true("no cp: full matches equal CB0 matches",
           "  CB0 match golden    : 8/8" in L and "  All 16 codes match  : 8/8 (info, dépend du sampling Python)" in L)
    c.true("no cp: codes", open(out_codes, "rb").read() == GOLDEN.tobytes())

    # --- manifest keys: column 0 only, later lines win, atoi values; N_codes counts as N_steps -------
    for name, text, want in (
            ("blank before key", MANIFEST + " N_steps: 5\n", "N_steps_golden=8 N=1"),
            ("trailing letters", MANIFEST + "N_steps: 8abc\n", "N_steps_golden=8 N=1"),
            ("later line wins", MANIFEST + "vocab: 3000\nvocab: 3072\n", "n_vocab=3072"),
            ("lower case key", MANIFEST + "n_steps: 5\n", "N_steps_golden=8 N=1")):
        dd = copy_dump(os.path.join(d, "m_" + name.replace(" ", "_")), drop=("cp_f16.gguf",), manifest=text)
        rc, out, err = run([CP_PARITY, TALKER, dd, os.path.join(d, "m.bin"), "cpu", "1"], env=ENV)
        c.true(f"manifest {name}", rc == 0 and want in out, out[:400] + err[-300:])
    dd = copy_dump(os.path.join(d, "ncodes"), drop=("cp_f16.gguf",), manifest=MANIFEST + "N_codes: 7\n")
    rc, out, err = run([CP_PARITY, TALKER, dd, os.path.join(d, "m.bin"), "cpu", "1"], env=ENV)
    c.eq("N_codes sets the step count (the 8-frame golden file is then refused)", (rc, err.splitlines()[-1:]),
         (1, [f"{dd}/codes_golden_NxCB.bin: 128 i32, attendu 112"]))

    # --- fixture files: exact counts, up to 3 trailing bytes ignored, missing files -------------------
    dd = copy_dump(os.path.join(d, "plus2"), drop=("cp_f16.gguf",), edit={"tts_pad_embed.bin": lambda b: b + b"\1\2"})
    rc, out, err = run([CP_PARITY, TALKER, dd, os.path.join(d, "m.bin"), "cpu", "1"], env=ENV)
    c.true("two trailing bytes accepted", rc == 0 and "fixtures loaded" in out, err[-300:])
    dd = copy_dump(os.path.join(d, "short"), edit={"tts_pad_embed.bin": lambda b: b[:-4]})
    rc, out, err = run([CP_PARITY, TALKER, dd + "/", os.path.join(d, "m.bin"), "cpu"], env=ENV)
    c.eq("one float short", (rc, err.splitlines()[-1:]), (1, [f"{dd}/tts_pad_embed.bin: 1023 f32, attendu 1024"]))
    c.true("refused before the talker", "device:" not in out)
    dd = copy_dump(os.path.join(d, "missing"), drop=("talker_step_inputs.bin",))
    rc, out, err = run([CP_PARITY, TALKER, dd, os.path.join(d, "m.bin"), "cpu"], env=ENV)
    c.eq("missing fixture", (rc, err.splitlines()[-1:]), (1, [f"open {dd}/talker_step_inputs.bin"]))
    dd = copy_dump(os.path.join(d, "nomanifest"), drop=("manifest.txt", "cp_f16.gguf"))
    rc, out, err = run([CP_PARITY, TALKER, dd, os.path.join(d, "m.bin"), "cpu"], env=ENV)
    c.eq("no manifest", (rc, out, err.splitlines()[-1:]),
         (1, "CP : DISABLED (teacher-forced CB1..15)\n", ["no manifest"]))
    bad = GOLDEN.copy()
    bad[1, 3] = 2048
    dd = copy_dump(os.path.join(d, "badcode"), drop=("cp_f16.gguf",),
                   edit={"codes_golden_NxCB.bin": lambda b: bad.tobytes()})
    rc, out, err = run([CP_PARITY, TALKER, dd, os.path.join(d, "m.bin"), "cpu"], env=ENV)
    c.eq("reference code outside the table refused", (rc, err.splitlines()[-1:]),
         (1, ["manifest: valeurs hors des limites des fixtures"]))
    rc, out, err = run([CP_PARITY, os.path.join(d, "none.gguf"), DUMP, os.path.join(d, "m.bin"), "cpu"], env=ENV)
    c.true("model load failure", rc == 1 and out.endswith("device: CPU\nmodel load FAILED\n"), out[-200:])

    # --- a prefill above the talker's batch of 1024 rows: refused before llama.cpp, not an abort -----
    dd = copy_dump(os.path.join(d, "long_prefill"), drop=("cp_f16.gguf",), manifest=MANIFEST + "T_prefill: 1100\n",
                   edit={"talker_prefill_embeds.bin": lambda b: np.zeros(1100 * 1024, "<f4").tobytes()})
    rc, out, err = run([CP_PARITY, TALKER, dd, os.path.join(d, "m.bin"), "cpu"], env=ENV)
    c.eq("long prefill: exit and last line", (rc, lines(out)[-1:]), (1, ["prefill FAILED"]))
    c.true("long prefill: the refusal line",
           re.search(r"^talker_decode_rows: 1100 rows do not fit \(batch 1024, context \d+\)$", err, re.M) is not None,
           err[-300:])

    # --- four position planes: the qwen2vl talker fed (p, p, p, 0) is the qwen2 talker ---------------
    nocp_plain = copy_dump(os.path.join(d, "planes"), drop=("cp_f16.gguf",))
    got = {}
    for t in ("talker_q2", "talker_q2vl"):
        p = os.path.join(d, t + ".bin")
        rc, out, err = run([CP_PARITY, os.path.join(FX, t + ".gguf"), nocp_plain, p, "cpu"], env=ENV)
        c.eq(f"{t}: exit", rc, 0)
        got[t] = (open(p, "rb").read(), [x for x in lines(out) if "step" in x and "cb0" in x or "argmax" in x])
    c.true("qwen2vl planes give the qwen2 run", got["talker_q2"] == got["talker_q2vl"], repr(got)[:300])

# ================================ talker_parity ==================================================
c.eq("parity usage", run([PARITY, TALKER]), (1, f"usage: {PARITY} <gguf> <dump_dir> [cpu|htp]\n", ""))

DETAIL = re.compile(r"  (hidden|logits)\[([ \d]\d)\] rmse=(\S+) cos=(\S+) mae=(\S+) max=(\S+) "
                    r"argmax\(eng,py\)=\((\d+),(\d+)\)( ✓)?")


def parity(dump):
    rc, out, err = run([PARITY, TALKER, dump, "cpu"])
    return rc, lines(out), err


rc, L, err = parity(DUMP)
c.eq("parity: exit", rc, 0)
c.eq("parity: head", L[:5], ["manifest: T_prefill=6 N_steps=8 n_embd=1024 n_vocab=3072", "fixtures loaded (Python)",
                             "device: CPU (forcé)", "ctx ready (n_ctx=512, n_embd=1024, n_vocab=3072)",
                             "rope_type=2, n_pos_per_embd=1"])
c.eq("parity: prefill", L[5:6], ["PREFILL OK (T=6)"])
m = re.fullmatch(r"  hidden_pf: rmse=(\S+) cos=(\S+) mae=(\S+) max=(\S+)", L[6] if len(L) > 6 else "")
# Tolerances: llama.cpp runs the talker in float32 with half-precision attention inputs (the
# reference keeps those rounding points in float64); measured differences are ~1e-4 of values ~1.
c.true("parity: prefill hidden close", m is not None and float(m.group(1)) < 2e-3 and float(m.group(2)) > 0.99999
       and float(m.group(4)) < 1e-2, L[6:7])
det = L[7:20]
want_steps = [0, 0, 1, 1, 2, 2, None, 5, 5, 6, 6, 7, 7]
for line, s in zip(det, want_steps):
    if s is None:
        c.eq("parity: elided steps line", line, "  ... (2 steps intermédiaires) ...")
        continue
    dm = DETAIL.fullmatch(line)
    c.true("parity: detail line", dm is not None and int(dm.group(2)) == s, line)
    if dm:
        tol = 2e-3 if dm.group(1) == "hidden" else 5e-3
        c.true("parity: step close", float(dm.group(3)) < tol and float(dm.group(4)) > 0.99999 and dm.group(9), line)
c.eq("parity: summary head", L[20:21], ["STEPS SUMMARY (N=8):"])
c.true("parity: summary", len(L) == 23 and re.fullmatch(r"  hidden: mean_rmse=\S+ mean_cos=1\.000000", L[21])
       and re.fullmatch(r"  logits: mean_rmse=\S+ mean_cos=1\.000000 \(argmax-on-hidden-match=8/8, info only\)", L[22]),
       L[20:])

with scratch() as d:
    # Shifted logits of step 1 (rmse, mae and max of 0.5, same argmax); a hidden reference of step 7
    # whose largest value moved to index 0 (no tick, one match less).
    def shift_logits(b):
        a = np.frombuffer(b, dtype="<f4").reshape(8, 3072).copy()
        a[1] += np.float32(0.5)
        return a.tobytes()

    def move_hidden(b):
        a = np.frombuffer(b, dtype="<f4").reshape(8, 1024).copy()
        a[7, 0] = 100.0
        return a.tobytes()

    dd = copy_dump(os.path.join(d, "edited"),
                   edit={"talker_step_logits.bin": shift_logits, "talker_step_hidden.bin": move_hidden})
    rc, L, err = parity(dd)
    c.eq("edited: exit", rc, 0)
    by = {(DETAIL.fullmatch(x).group(1), int(DETAIL.fullmatch(x).group(2))): DETAIL.fullmatch(x)
          for x in L if DETAIL.fullmatch(x)}
    lg1 = by.get(("logits", 1))
    c.true("shifted logits: rmse, mae, max of 0.5",
           lg1 is not None and all(abs(float(lg1.group(k)) - 0.5) < 5e-3 for k in (3, 5, 6)) and lg1.group(9), L)
    h7 = [x for x in L if x.startswith("  hidden[ 7]")]
    c.true("moved hidden argmax: no tick", len(h7) == 1 and h7[0].endswith(",0)"), h7)
    c.true("one hidden-argmax match less", L[-1].endswith("(argmax-on-hidden-match=7/8, info only)"), L[-1:])

    # Six steps: every step printed, no elision line.
    def first_rows(n, width):
        return lambda b: b[:n * width * 4]

    dd = copy_dump(os.path.join(d, "six"), manifest=MANIFEST.replace("N_steps: 8", "N_steps: 6"),
                   edit={"talker_step_inputs.bin": first_rows(6, 1024), "talker_step_hidden.bin": first_rows(6, 1024),
                         "talker_step_logits.bin": first_rows(6, 3072)})
    rc, L, err = parity(dd)
    steps = [int(DETAIL.fullmatch(x).group(2)) for x in L if DETAIL.fullmatch(x)]
    c.eq("six steps: all printed", (rc, steps), (0, [0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5]))
    c.true("six steps: no elision", not any("intermédiaires" in x for x in L))

    dd = copy_dump(os.path.join(d, "nopf"), drop=("talker_last_hidden_pf.bin",))
    rc, L, err = parity(dd)
    c.eq("parity: missing fixture", (rc, err.splitlines()[-1:]), (1, [f"open {dd}/talker_last_hidden_pf.bin"]))
    c.true("parity: refused before the talker", not any(x.startswith("device") for x in L))
    rc, L, err = parity(os.path.join(d, "nowhere"))
    c.eq("parity: no manifest", (rc, L, err.splitlines()[-1:]), (1, [], ["no manifest"]))

# ================================ talker_smoke ===================================================
c.eq("smoke usage", run([SMOKE]), (1, f"usage: {SMOKE} <gguf>\n", ""))
SMOKE_RE = [r"model loaded\. n_embd=1024, n_vocab=3072", r"prefill OK \(T=4\)",
            r"hidden\[prefill\] : mean=(\S+) min=(\S+) max=(\S+)", r"logits\[prefill\] : argmax=(\d+) \(val=(\S+)\)",
            r"step OK : argmax=(\d+) \(val=(\S+)\), hidden\[0\.\.2\]=(\S+) (\S+) (\S+)"]


def smoke(talker, *extra):
    rc, out, err = run([SMOKE, talker] + list(extra))
    L = lines(out)
    ms = [re.fullmatch(p, x) for p, x in zip(SMOKE_RE, L[1:])]
    c.true(f"smoke {os.path.basename(talker)} {extra}", rc == 0 and len(L) == 6 and all(ms), out)
    return L, ms


L, ms = smoke(TALKER)
c.eq("smoke device line", L[:1], ["CPU only (pas de HTP)"])
c.eq("smoke forced CPU line", smoke(TALKER, "cpu")[0][:1], ["CPU only (force)"])

# Independent check of the inputs (glibc rand() after srand(42)) and of the talker's answers.
libc = ctypes.CDLL(None)
libc.srand(42)
vals = np.array([libc.rand() for _ in range(5 * 1024)], dtype=np.float64)
rows = ((vals.astype(np.float32) / np.float32(2.0 ** 31) - np.float32(0.5)) * np.float32(0.01)).astype(np.float32)
rows = rows.reshape(5, 1024)
ref = Talker(TALKER)
lg_pf, h_pf = ref.forward(rows[:4])
lg_st, h_st = ref.forward(rows)
if all(ms):
    mean, mn, mx = (float(ms[2].group(k)) for k in (1, 2, 3))
    # same tolerance reason as the parity checks above
    c.true("smoke prefill hidden", abs(mean - h_pf.mean()) < 1e-3 and abs(mn - h_pf.min()) < 5e-3
           and abs(mx - h_pf.max()) < 5e-3, (ms[2].group(0), h_pf.mean(), h_pf.min(), h_pf.max()))
    c.eq("smoke prefill argmax", int(ms[3].group(1)), int(np.argmax(lg_pf)))
    c.true("smoke prefill logit", abs(float(ms[3].group(2)) - lg_pf.max()) < 5e-3, (ms[3].group(0), lg_pf.max()))
    c.eq("smoke step argmax", int(ms[4].group(1)), int(np.argmax(lg_st)))
    c.true("smoke step hidden", all(abs(float(ms[4].group(3 + i)) - h_st[i]) < 2e-3 for i in range(3)),
           (ms[4].group(0), h_st[:3]))

# Four planes of positions: the qwen2vl talker answers as the qwen2 one.
q2 = smoke(os.path.join(FX, "talker_q2.gguf"))[0]
q2vl = smoke(os.path.join(FX, "talker_q2vl.gguf"))[0]
c.eq("smoke qwen2vl planes", q2vl, q2)

rc, out, err = run([SMOKE, "/nonexistent.gguf", "cpu"])
c.eq("smoke model load failure", (rc, out), (1, "CPU only (force)\nmodel load FAILED\n"))

c.done()
