"""The engine's float_to_half / half_to_float against the bit-level reference (half_ref.py)."""
import os
import subprocess
import sys
import tempfile

import numpy as np

from half_ref import float_to_half_bits, half_to_float_bits

dump = sys.argv[1]
tmp = tempfile.mkdtemp(prefix="stt_half_")


def run(mode, arr, out_dtype):
    src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
    arr.tofile(src)
    subprocess.run([dump, mode, src, dst], check=True)
    return np.fromfile(dst, dtype=out_dtype)


# Float inputs: every exponent with mantissas around each rounding boundary, plus random ones.
rng = np.random.default_rng(3)
mant = np.concatenate([np.array([0, 1, 0xFFF, 0x1000, 0x1001, 0x1FFF, 0x2000, 0x3000, 0x7FE000, 0x7FEFFF,
                                 0x7FF000, 0x7FFFFF], dtype=np.uint32),
                       rng.integers(0, 1 << 23, 3000, dtype=np.uint32)])
# subnormal boundaries: the dropped part exactly half for each shift
mant = np.concatenate([mant, (np.uint32(1) << np.arange(0, 23, dtype=np.uint32))])
exps = np.arange(256, dtype=np.uint32)
bits = (exps[:, None] << np.uint32(23) | mant[None, :]).ravel()
bits = np.concatenate([bits, bits | np.uint32(0x80000000)])

got = run("f2h", bits.view(np.float32), np.uint16)
want = float_to_half_bits(bits)
bad = np.nonzero(got != want)[0]
assert bad.size == 0, "float_to_half: %d mismatches, first %s -> %s (want %s)" % (
    bad.size, hex(bits[bad[0]]), hex(got[bad[0]]), hex(want[bad[0]]))

# The reference itself agrees with numpy's round-to-nearest-even wherever no tie is involved
# (inputs whose dropped bits are not exactly one half) and the value is finite.
f = bits.view(np.float32)
with np.errstate(over="ignore"):
    rne = f.astype(np.float16).view(np.uint16)
e = (bits >> 23) & 0xFF
m = bits & 0x7FFFFF
shift = np.where(e >= 113, 13, np.clip(126 - e.astype(np.int64), 0, 31) - 0)
full = np.where(e >= 113, m, m | (1 << 23)).astype(np.int64)
dropped = full & ((np.int64(1) << shift) - 1)
half_way = np.int64(1) << (shift - 1)
no_tie = (dropped != half_way) & (e >= 102) & (e < 143)
assert np.array_equal(want[no_tie], rne[no_tie]), "reference disagrees with numpy off ties"

# Every half pattern widens exactly.
h = np.arange(65536, dtype=np.uint32).astype(np.uint16)
got_f = run("h2f", h, np.uint32)
want_f = half_to_float_bits(h)
assert np.array_equal(got_f, want_f), "half_to_float mismatch at %s" % hex(int(h[np.argmax(got_f != want_f)]))
print("half conversions: %d floats and all 65536 halves match" % bits.size)
