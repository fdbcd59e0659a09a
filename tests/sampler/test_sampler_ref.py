"""Draws the same seeded sequences through the sampler and through the numpy reference.

usage: test_sampler_ref.py <sampler_driver>

Exact comparison of every id, every generator state, every logit after the chain (bit for bit,
NaN matching NaN) and the history after every draw. The only freedom the engine has is which
of several equal logits survives a top-p cut; there the reference accepts exactly the valid
choices (the right number of members of the tie group) and continues with the engine's one.
"""
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

import sampler_ref

DRIVER = sys.argv[1]
F32 = np.float32
failures = []


def check(name, cond, detail=""):
    print(("ok   " if cond else "FAIL ") + name + (": " + detail if detail else ""))
    if not cond:
        failures.append(name)


# ---- rows -------------------------------------------------------------------------------------

def rows_normal(rng, n, count, sigma=3.0):
    return [(rng.normal(0, sigma, n)).astype(F32) for _ in range(count)]


def rows_quantized(rng, n, count, step=0.5, sigma=2.0):
    """Few distinct values: ties at every threshold."""
    return [(np.round(rng.normal(0, sigma, n) / step) * step).astype(F32) for _ in range(count)]


def rows_peaked(rng, n, count):
    """A handful of strong ids, so repeats (and therefore penalties) are frequent."""
    out = []
    for _ in range(count):
        r = rng.normal(-4, 1, n).astype(F32)
        r[rng.choice(min(n, 6), size=min(n, 3), replace=False)] = rng.normal(4, 0.5, min(n, 3))
        out.append(r.astype(F32))
    return out


def rows_special(rng, n, count):
    """Cycles through degenerate rows between ordinary ones."""
    out = []
    for i in range(count):
        r = rng.normal(0, 2, n).astype(F32)
        kind = i % 8
        if kind == 1:
            r[:] = -np.inf
        elif kind == 2:
            r[rng.integers(n)] = np.inf
        elif kind == 3:
            r[rng.choice(n, size=max(1, n // 10), replace=False)] = np.nan
        elif kind == 4:
            r[:] = np.nan
        elif kind == 5:
            r[:] = -np.inf
            r[rng.choice(n, size=max(1, n // 3), replace=False)] = np.nan
        elif kind == 6:
            r[rng.choice(n, size=n // 2, replace=False)] = -np.inf
            r[rng.integers(n)] = np.nan
        elif kind == 7:
            r[rng.choice(n, size=2, replace=False)] = np.inf
        out.append(r)
    return out


def prev_lists(rng, n, count):
    """Previous-id lists with repeats and out-of-range entries, 0 to 15 long."""
    out = []
    for _ in range(count):
        k = int(rng.integers(0, 16))
        ids = rng.integers(0, min(n, 8), size=k)  # small ids repeat often
        junk = rng.random(k)
        ids = np.where(junk < 0.1, -1 - rng.integers(0, 5, size=k), ids)
        ids = np.where((junk >= 0.1) & (junk < 0.2), n + rng.integers(0, 5, size=k), ids)
        out.append([int(v) for v in ids])
    return out


def inverse_xorshift32(y):
    """The state whose next xorshift32 state is y."""
    M = 0xFFFFFFFF

    def undo_shl(y, a):
        x = y
        for _ in range(32 // a + 1):
            x = y ^ ((x << a) & M)
        return x

    def undo_shr(y, a):
        x = y
        for _ in range(32 // a + 1):
            x = y ^ (x >> a)
        return x

    return undo_shl(undo_shr(undo_shl(y, 5), 17), 13)


# Logits whose libm expf is exactly 15/16, 7/8, 5/8, 9/16, 7/16 and 5/16. With the maximum at 0
# the top-p sums are exact dyadic numbers, and these two rows (found by search) put a partial
# sum one double ulp from the float32 top_p: fused, the cut keeps 4 ids in both; computing
# e * inv and then adding would keep 3 in the first and 5 in the second.
EXACT_X = {0.9375: -0.06453854590654373, 0.875: -0.13353142142295837, 0.625: -0.4700036644935608,
           0.5625: -0.5753641724586487, 0.4375: -0.8266785740852356, 0.3125: -1.1631507873535156}
FUSED_ROWS = {0.75: [0.0, EXACT_X[0.9375], EXACT_X[0.875], EXACT_X[0.625], EXACT_X[0.3125]],
              0.875: [0.0, EXACT_X[0.875], EXACT_X[0.625], EXACT_X[0.5625], EXACT_X[0.4375]]}
for e, x in EXACT_X.items():
    assert sampler_ref.expf(np.array([x], dtype=F32))[0] == F32(e), (e, x)


def rows_fused(rng, n, count, p):
    out = []
    for _ in range(count):
        r = np.full(n, -np.inf, dtype=F32)
        r[rng.choice(n, size=5, replace=False)] = np.array(FUSED_ROWS[p], dtype=F32)
        out.append(r)
    return out


def rows_zero_draw(rng, n, count):
    """Index 0 masked; the first draw of the seeded generator has 24 zero low bits."""
    out = rows_normal(rng, n, count)
    for r in out:
        r[0] = -np.inf
    return out


# ---- scenario table ---------------------------------------------------------------------------
# name, (temperature, top_k, top_p, penalty, window), seed, mode (0 history, 1 local), n, rows
R = np.random.default_rng(20251217)
D = 120  # draws per scenario

SCENARIOS = [
    ("cp defaults", (0.0, 1, 1.0, 1.0, 16), 8, 1, 2048, rows_normal(R, 2048, D)),
    ("cp defaults on ties", (0.0, 1, 1.0, 1.0, 16), 9, 1, 2048, rows_quantized(R, 2048, D, step=1.0)),
    ("temperature 0 full softmax", (0.0, 0, 1.0, 1.0, 64), 42, 0, 3072, rows_normal(R, 3072, D)),
    ("temperature 1 full softmax", (1.0, 0, 1.0, 1.0, 64), 42, 0, 3072, None),
    ("talker typical", (0.9, 50, 0.8, 1.05, 64), 1234, 0, 3072, rows_normal(R, 3072, D)),
    ("cp sampling", (0.9, 50, 0.8, 1.1, 16), 1235, 1, 2048, rows_normal(R, 2048, D)),
    ("top_k = n is off", (0.7, 300, 1.0, 1.0, 16), 5, 0, 300, rows_normal(R, 300, D)),
    ("top_k > n is off", (0.7, 301, 1.0, 1.0, 16), 5, 0, 300, None),
    ("top_k < 0 is off", (0.7, -3, 1.0, 1.0, 16), 5, 0, 300, None),
    ("top_p = 1 is off", (0.7, 0, 1.0, 1.0, 16), 6, 0, 300, rows_normal(R, 300, D)),
    ("top_p > 1 is off", (0.7, 0, 1.5, 1.0, 16), 6, 0, 300, None),
    ("top_p = 0 is off", (0.7, 0, 0.0, 1.0, 16), 6, 0, 300, None),
    ("top_p < 0 is off", (0.7, 0, -0.5, 1.0, 16), 6, 0, 300, None),
    ("temperature 1, n = 300", (1.0, 0, 1.0, 1.0, 16), 6, 0, 300, None),
    ("negative temperature is off", (-0.5, 0, 1.0, 1.0, 16), 6, 0, 300, None),
    ("ties at the top-k threshold", (1.3, 5, 1.0, 1.0, 16), 77, 1, 512, rows_quantized(R, 512, D)),
    ("ties at the top-p cut", (1.0, 0, 0.5, 1.0, 16), 78, 1, 512, rows_quantized(R, 512, D, step=1.0)),
    ("ties at both cuts", (0.8, 20, 0.6, 1.0, 16), 79, 0, 512, rows_quantized(R, 512, D)),
    ("top_p just below 1", (1.0, 0, float(np.nextafter(F32(1), F32(0))), 1.0, 16), 80, 0, 1000,
     rows_normal(R, 1000, D, sigma=8.0)),
    ("tiny top_p", (1.0, 0, 1e-6, 1.0, 16), 81, 0, 200, rows_normal(R, 200, D)),
    ("penalty 1.3 local repeats, out of range", (1.0, 0, 1.0, 1.3, 16), 90, 1, 256,
     rows_normal(R, 256, D, sigma=1.0)),
    ("penalty 0.7 local", (0.6, 30, 0.9, 0.7, 16), 91, 1, 256, rows_normal(R, 256, D, sigma=1.0)),
    ("history window 0", (1.0, 0, 1.0, 1.5, 0), 92, 0, 64, rows_peaked(R, 64, D)),
    ("history window 16", (1.0, 0, 1.0, 1.5, 16), 92, 0, 64, None),
    ("history window 64", (1.0, 0, 1.0, 1.5, 64), 92, 0, 64, None),
    ("degenerate rows, filters off", (1.0, 0, 1.0, 1.2, 16), 93, 0, 96, rows_special(R, 96, D)),
    ("degenerate rows, top-k only", (0.8, 10, 1.0, 1.2, 16), 98, 0, 96, rows_special(R, 96, D)),
    ("degenerate rows, filters on", (0.8, 10, 0.7, 1.2, 16), 94, 0, 96, rows_special(R, 96, D)),
    ("degenerate rows, cp defaults", (0.0, 1, 1.0, 1.0, 16), 99, 1, 96, rows_special(R, 96, D)),
    ("degenerate rows, local", (0.8, 10, 0.7, 1.2, 16), 95, 1, 96, rows_special(R, 96, D)),
    ("fused sum keeps 4, not 3", (0.0, 0, 0.75, 1.0, 16), 96, 0, 16, rows_fused(R, 16, 40, 0.75)),
    ("fused sum keeps 4, not 5", (0.0, 0, 0.875, 1.0, 16), 97, 0, 16, rows_fused(R, 16, 40, 0.875)),
    ("a zero draw returns index 0", (1.0, 0, 1.0, 1.0, 16), inverse_xorshift32(0x5A000000), 1, 32,
     rows_zero_draw(R, 32, 10)),
    ("n = 1", (0.8, 1, 0.5, 1.2, 16), 0, 0, 1, rows_normal(R, 1, 40)),
    ("n = 2", (0.8, 1, 0.5, 1.2, 16), 0xFFFFFFFF, 1, 2, rows_quantized(R, 2, D)),
]
# Scenarios with rows None reuse the rows of the scenario above them.
for i, sc in enumerate(SCENARIOS):
    if sc[5] is None:
        assert SCENARIOS[i - 1][4] == sc[4]
        SCENARIOS[i] = sc[:5] + (SCENARIOS[i - 1][5],)
PREVS = {i: prev_lists(np.random.default_rng(i), sc[4], len(sc[5])) for i, sc in enumerate(SCENARIOS)}

# ---- run the engine ---------------------------------------------------------------------------
tmp = tempfile.mkdtemp(prefix="sampler_ref_")
src, dst = os.path.join(tmp, "in.bin"), os.path.join(tmp, "out.bin")
with open(src, "wb") as f:
    f.write(struct.pack("<i", len(SCENARIOS)))
    for i, (name, (t, k, p, pen, win), seed, mode, n, rows) in enumerate(SCENARIOS):
        f.write(struct.pack("<fiffiIiii", t, k, p, pen, win, seed, mode, n, len(rows)))
        for j, r in enumerate(rows):
            f.write(np.asarray(r, dtype="<f4").tobytes())
            if mode == 1:
                pv = PREVS[i][j]
                f.write(struct.pack("<i", len(pv)) + np.asarray(pv, dtype="<i4").tobytes())
r = subprocess.run([DRIVER, src, dst], capture_output=True, text=True)
check("driver runs", r.returncode == 0, r.stderr)
if r.returncode != 0:
    sys.exit(1)
buf = open(dst, "rb").read()
pos = 0


def take(fmt_or_dtype, count=None):
    global pos
    if count is None:
        v = struct.unpack_from(fmt_or_dtype, buf, pos)
        pos += struct.calcsize(fmt_or_dtype)
        return v
    a = np.frombuffer(buf, dtype=fmt_or_dtype, count=count, offset=pos)
    pos += a.nbytes
    return a


def same_bits(a, b):
    """Bit for bit, except that any NaN matches any NaN."""
    return a.shape == b.shape and bool(np.all((a.view(np.uint32) == b.view(np.uint32)) | (np.isnan(a) & np.isnan(b))))


# ---- compare ----------------------------------------------------------------------------------
ids_by_name = {}
undecided_total = 0
for i, (name, (t, k, p, pen, win), seed, mode, n, rows) in enumerate(SCENARIOS):
    ref = sampler_ref.Sampler(t, k, p, pen, win, rng_state=12345)
    ref.seed(seed)
    bad = []
    ids = []
    for j, row in enumerate(rows):
        eid, estate = take("<iI")
        elog = take("<f4", n).astype(F32)
        (hn,) = take("<i")
        ehist = [int(v) for v in take("<i4", hn)]
        if bad:  # keep reading the engine's output, report the first divergence only
            continue

        def choose(group, count, elog=elog):
            kept = [g for g in group if elog[g] != -np.inf]
            if len(kept) != count:
                bad.append(f"draw {j}: top-p kept {len(kept)} of tie group {group}, expected {count}")
            return kept

        if mode == 1:
            rid, rlog = ref.sample_local(row, PREVS[i][j], choose)
        else:
            rid, rlog = ref.sample(row, choose)
        ids.append(eid)
        if eid != rid:
            bad.append(f"draw {j}: id {eid}, reference {rid}")
        if estate != ref.rng_state:
            bad.append(f"draw {j}: rng_state {estate}, reference {ref.rng_state}")
        if not same_bits(elog, rlog):
            diff = np.flatnonzero((elog.view(np.uint32) != rlog.view(np.uint32)) & ~(np.isnan(elog) & np.isnan(rlog)))
            bad.append(f"draw {j}: logits differ at {diff[:5].tolist()}: "
                       f"{elog[diff[:3]].tolist()} vs {rlog[diff[:3]].tolist()}")
        if ehist != ref.history:
            bad.append(f"draw {j}: history {ehist[-5:]} vs {ref.history[-5:]} (sizes {len(ehist)}, {len(ref.history)})")
    ids_by_name[name] = ids
    undecided_total += ref.undecided
    check(f"{name}: {len(rows)} draws", not bad, "; ".join(bad[:3]))

check("the whole input was read back", pos == len(buf), f"{pos} of {len(buf)} bytes")

# Cross-scenario facts the table was built to show.
check("temperature 0 and 1 draw the same ids",
      ids_by_name["temperature 0 full softmax"] == ids_by_name["temperature 1 full softmax"])
for off in ("top_k > n is off", "top_k < 0 is off"):
    check(f"{off}: same ids as top_k = n", ids_by_name[off] == ids_by_name["top_k = n is off"])
for off in ("top_p > 1 is off", "top_p = 0 is off", "top_p < 0 is off"):
    check(f"{off}: same ids as top_p = 1", ids_by_name[off] == ids_by_name["top_p = 1 is off"])
check("negative temperature is off: same ids as temperature 1",
      ids_by_name["negative temperature is off"] == ids_by_name["temperature 1, n = 300"])
check("cp defaults pick the first maximum of each row",
      ids_by_name["cp defaults"] == [int(np.argmax(r)) for r in SCENARIOS[0][5]])
check("windows 0, 16 and 64 lead to different draws",
      len({tuple(ids_by_name[f"history window {w}"]) for w in (0, 16, 64)}) == 3)
check("a zero draw returns index 0: first id", ids_by_name["a zero draw returns index 0"][0] == 0)
check("some top-p cuts fell inside a tie group", undecided_total > 0, str(undecided_total))

print(f"{len(failures)} failure(s)")
sys.exit(1 if failures else 0)
