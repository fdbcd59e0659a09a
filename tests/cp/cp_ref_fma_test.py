"""The reference's float32 fused multiply-add emulation against exact rational arithmetic,
on random triples and on triples built to land next to a float32 rounding midpoint."""
from fractions import Fraction

import numpy as np

import cp_ref


def exact_fma32(a, b, c):
    x = Fraction(float(a)) * Fraction(float(b)) + Fraction(float(c))
    # Round to nearest float32, ties to even, by comparing with the two neighbours.
    lo = np.float32(float(x))
    if Fraction(float(lo)) > x:
        lo = np.nextafter(lo, np.float32(-np.inf))
    hi = np.nextafter(lo, np.float32(np.inf))
    dl, dh = x - Fraction(float(lo)), Fraction(float(hi)) - x
    if dl < dh or (dl == dh and (lo.view(np.uint32) & 1) == 0):
        return lo
    return hi


rng = np.random.default_rng(0)
a = rng.standard_normal(20000).astype(np.float32)
b = rng.standard_normal(20000).astype(np.float32)
c = rng.standard_normal(20000).astype(np.float32)
# Near-tie cases: a*b rounds to exactly half an ulp of c (c in [1, 2)) but is not exact, so the
# exact sum sits a hair off a float32 tie, where a plain float64 sum would round twice wrongly.
n_tie = 5000
a[:n_tie] = (1.0 + rng.integers(1, 2 ** 20, n_tie) * 2.0 ** -23).astype(np.float32)
b[:n_tie] = (2.0 ** -24 / a[:n_tie].astype(np.float64)).astype(np.float32)
c[:n_tie] = (1.0 + rng.integers(0, 2 ** 23, n_tie) * 2.0 ** -23).astype(np.float32)
prod64 = a[:n_tie].astype(np.float64) * b[:n_tie].astype(np.float64)
ties = (prod64.astype(np.float32) == np.float32(2.0 ** -24)) & (prod64 != 2.0 ** -24)
naive = (prod64 + c[:n_tie].astype(np.float64)).astype(np.float32)
assert ties.sum() > 1000, ties.sum()
got = cp_ref._fma32(a, b, c)
bad = 0
for i in range(a.size):
    want = exact_fma32(a[i], b[i], c[i])
    if got[i].view(np.uint32) != want.view(np.uint32):
        bad += 1
        if bad < 5:
            print("mismatch", a[i], b[i], c[i], got[i], want)
naive_bad = sum(naive[i].view(np.uint32) != exact_fma32(a[i], b[i], c[i]).view(np.uint32) for i in range(n_tie))
print("fma32 cases:", a.size, "mismatches:", bad, "near ties:", int(ties.sum()), "naive float64 misses:", naive_bad)
assert bad == 0 and naive_bad > 0
# The sequential reference really rounds every product: compare with a float64 dot.
y = rng.standard_normal(1024).astype(np.float32)
h = rng.standard_normal((4, 1024)).astype(np.float32)
s = cp_ref.logits_sequential(y, h)
assert s.dtype == np.float32 and np.allclose(s, h.astype(np.float64) @ y.astype(np.float64), rtol=1e-4, atol=1e-3)
print("1 passed, 0 failed")
