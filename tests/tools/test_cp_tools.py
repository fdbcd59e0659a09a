"""cp_parity and cp_check as processes: exit statuses, every report line, the file formats.

usage: test_cp_tools.py <cp_parity> <cp_check>

The golden codes are those of the code-predictor fixture, computed by the independent numpy
reference (tests/reference/cp_ref.py) with frames kept only where the greedy choice has a clear
margin; the tools' own output is never the expected value. Variants of the input and golden
files are derived here: more frames by repeating fixture frames, column 0 overwritten (never
compared), one code changed, counts and sizes at the edges.
"""
import os
import struct
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import tooltest as tt
from gen_cp import cp_test_dir

PARITY, CHECK = sys.argv[1], sys.argv[2]
FX = cp_test_dir()
MODEL = [os.path.join(FX, n) for n in ("cp_f16.gguf", "cp_heads.bin", "cp_codec_embs.bin")]
TMP = tt.tmpdir("tools_cp_")
failures = []


def check(name, cond, detail=""):
    if not cond:
        failures.append(name)
        print(f"FAIL {name}: {detail}", flush=True)


def same(name, got, want):
    check(name, got == want, f"\n--- got\n{got}--- want\n{want}")


def read_fixture():
    raw = open(os.path.join(FX, "input.bin"), "rb").read()
    T = struct.unpack("<i", raw[:4])[0]
    rows = np.frombuffer(raw[4:4 + T * 8192], dtype="<f4").reshape(T, 2048)
    g = open(os.path.join(FX, "golden.bin"), "rb").read()
    G = struct.unpack("<i", g[:4])[0]
    codes = np.frombuffer(g[4:4 + G * 64], dtype="<i4").reshape(G, 16)
    assert T == G and T >= 4
    return rows, codes


def write(name, data):
    path = os.path.join(TMP, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def counted(n, arr):
    return struct.pack("<i", n) + np.ascontiguousarray(arr).tobytes()


# Five frames: the fixture's four, then frame 1 again; column 0 arbitrary. Frame 3 is perfect and
# not printed, frame 4 is printed when it differs. Header and count edge cases use two frames.
ROWS0, CODES0 = read_fixture()
ORDER = [0, 1, 2, 3, 1]
ROWS = ROWS0[ORDER]
REF = CODES0[ORDER].copy()           # reference codes of codebooks 1..15 in columns 1..15
REF[:, 0] = 1000 + np.arange(len(ORDER))  # never compared
BAD = REF.copy()
BAD[4, 7] = (BAD[4, 7] + 1) % 2048   # one code of frame 4 (after the always-printed three)

inp5 = write("in5.bin", counted(5, ROWS))
inp1 = write("in1.bin", counted(1, ROWS[:1]))
inp0 = write("in0.bin", counted(0, ROWS[:0]))
inp_neg = write("in_neg.bin", counted(-1, ROWS))
g5_bad = write("g5_bad.bin", counted(5, BAD))
g5 = write("g5.bin", counted(5, REF))
g1 = write("g1.bin", counted(1, REF[:1]))
g0 = write("g0.bin", counted(0, REF[:0]))
g_short = write("g_short.bin", counted(5, REF[:4]))
raw5_bad = write("raw5_bad.bin", BAD.tobytes())
raw1 = write("raw1.bin", REF[:1].tobytes())
hdr1 = write("hdr1.bin", counted(77, REF[:1]))                 # T x 64 + 4: header read and printed
raw1_tail = write("raw1_tail.bin", REF[:1].tobytes() + b"\0" * 8)  # any other size: from offset 0
empty = write("empty.bin", b"")
missing = os.path.join(TMP, "absent.bin")


def run(tool, *args):
    return subprocess.run([tool, *args], capture_output=True, text=True)


def own_lines(stderr):
    """The tool's lines: the code predictor's own load line is its own business."""
    return "".join(l for l in stderr.splitlines(True) if not l.startswith("cp_load: "))


def pct(m, c):
    return "nan" if c == 0 else "%.1f" % (100.0 * m / c)


def parity_pass(golden, frames):
    out, matched, perfect = "", 0, 0
    for i in range(frames):
        o, g = REF[i, 1:], golden[i]
        m = int((o == g[1:]).sum())
        perfect += m == 15
        if i < 3 or m < 15:
            out += "  f%3d match %2d/15 CP=[%d,%d,%d,%d] PY=[%d,%d,%d,%d]\n" % (i, m, *o[:4], *g[1:5])
        matched += m
    return out, matched, perfect


def parity_expect(T, G, golden, nth):
    frames = min(T, G)
    s = "T=%d golden=%d frames=%d nth=%d\n" % (T, G, frames, nth)
    for title, tag in (("cp_predict (recompute oracle)", "recompute"),
                       ("cp_predict_cached (KV cache, engine default path)", "cached")):
        lines, m, p = parity_pass(golden, frames)
        s += "=== %s ===\n" % title + lines
        s += "[%s] match %d/%d (%s%%) perfect %d/%d\n" % (tag, m, 15 * frames, pct(m, 15 * frames), p, frames)
    return s


def check_expect(golden, T, header=None):
    s = "golden has header, ng=%d\n" % header if header is not None else ""
    s += "running CP on %d frames...\n" % T
    matched = perfect = 0
    for i in range(T):
        o, g = REF[i, 1:], golden[i]
        m = int((o == g[1:]).sum())
        perfect += m == 15
        if i < 3 or m != 15:
            s += "frame %2d: CB1..15 match %2d/15 -> CP=[%d,%d,%d,%d] PY=[%d,%d,%d,%d]\n" % (i, m, *o[:4], *g[1:5])
        matched += m
    s += "\n=== cp_predict (engine) vs cp.generate greedy (golden) ===\n"
    s += "codes match : %d/%d (%s%%)\n" % (matched, 15 * T, pct(matched, 15 * T))
    s += "frames parfaits : %d/%d\n" % (perfect, T)
    return s, (0 if matched == 15 * T else 5)


PARITY_USAGE = "usage: %s cp.gguf heads.bin embs.bin input.bin golden.bin [nthreads]\n" % PARITY
CHECK_USAGE = ("usage: %s <cp_gguf> <cp_heads.bin> <cp_codec_embs.bin> <test_cp_input.bin> <golden.bin>\n"
               % CHECK)
# A header-form file whose size is not T x 64 + 4 is read from offset 0, header included.
SHIFTED = np.frombuffer(counted(5, REF)[:64], dtype="<i4").reshape(1, 16)

# cp_parity: everything on stderr, exit 0 whatever the matches, 2 for unreadable inputs.
# cp_check: reports and failures on stdout; 0 all match, 5 any mismatch, 1 failures.
# (tool, name, args after the model, exit, expected stdout, expected own stderr)
CASES = [
    (PARITY, "one_code_changed_1_thread", [inp5, g5_bad, "1"], 0, "", parity_expect(5, 5, BAD, 1)),
    (PARITY, "golden_longer", [inp1, g5], 0, "", parity_expect(1, 5, REF, 4)),
    (PARITY, "golden_shorter_2_threads", [inp5, g1, "2"], 0, "", parity_expect(5, 1, REF, 2)),
    (PARITY, "zero_frames_nonnumeric_threads", [inp0, g0, "abc", "ignored"], 0, "", parity_expect(0, 0, REF, 0)),
    (PARITY, "input_missing", [missing, g5], 2, "", ""),
    (PARITY, "input_negative_count", [inp_neg, g5], 2, "", ""),
    (PARITY, "golden_short", [inp5, g_short], 2, "", ""),
    (CHECK, "one_code_changed", [inp5, raw5_bad, "ignored"], *reversed(check_expect(BAD, 5)), ""),
    (CHECK, "raw_all_match", [inp1, raw1], *reversed(check_expect(REF, 1)), ""),
    (CHECK, "header_read_and_ignored", [inp1, hdr1], *reversed(check_expect(REF, 1, header=77)), ""),
    (CHECK, "other_size_from_offset_0", [inp1, raw1_tail], *reversed(check_expect(REF, 1)), ""),
    (CHECK, "header_of_another_count", [inp1, g5], *reversed(check_expect(SHIFTED, 1)), ""),
    (CHECK, "zero_frames", [inp0, empty], *reversed(check_expect(REF, 0)), ""),
    (CHECK, "golden_short", [inp1, empty], 1, "golden short read; size 0, expected 16*4=64 bytes (T=1)\n", ""),
    (CHECK, "golden_missing", [inp1, missing], 1, "", ""),
    (CHECK, "input_missing", [missing, raw1], 1, "input fail\n", ""),
    (CHECK, "input_negative_count", [inp_neg, raw1], 1, "", ""),
]
FAST = [  # no model load
    (PARITY, "usage", MODEL + [inp5], 1, "", PARITY_USAGE),
    (CHECK, "usage", MODEL + [inp1], 1, CHECK_USAGE, ""),
    (CHECK, "load_fail", [missing, MODEL[1], MODEL[2], inp1, raw1], 1, "cp_load FAILED\n", None),
    (PARITY, "load_fail", [missing, MODEL[1], MODEL[2], inp1, g1], 2, "", None),
]


def one(case, with_model=True):
    tool, name, args, code, out, err = case
    r = run(tool, *(MODEL if with_model else []), *args)
    tag = "%s %s" % (os.path.basename(tool), name)
    check(tag + " exit", r.returncode == code, r.returncode)
    same(tag + " stdout", r.stdout, out)
    if err is None:  # the loader's own lines, then ours
        check(tag + " stderr", r.stderr.endswith("cp_load FAIL\n") if tool == PARITY else True, r.stderr)
    else:
        same(tag + " stderr", own_lines(r.stderr), err)


# Each loaded run reads the two 120 MB tables: two at a time keeps the wall time down.
with ThreadPoolExecutor(max_workers=2) as pool:
    list(pool.map(one, CASES))
for case in FAST:
    one(case, with_model=False)

if failures:
    print("%d failure(s)" % len(failures))
    sys.exit(1)
print("cp_parity / cp_check: all checks passed")
