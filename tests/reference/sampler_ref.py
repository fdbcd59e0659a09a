"""Independent reference of the speech-code samplers.

Single-precision steps run in numpy float32 (each operation correctly rounded, as in C with
contraction off); sums run in Python floats (IEEE double) in the stated order; the fused
multiply-add of the top-p scan is computed exactly with fractions and rounded once.

expf is the C library's: glibc's expf is not correctly rounded (about 0.07% of arguments
differ by one ulp from exp() rounded to float32), so values whose double-precision exp lies
within 2^-32 (relative) of a float32 rounding boundary are taken from libm's expf itself; every
other value is the correctly rounded one, which libm returns too.

Where the order of equal logits is free (the top-p cut), the reference does not pick: it
hands the tie group and the number of its members to keep to a `choose(group, count)`
callback, which returns the indices kept (the checker reads them from the engine's output and
validates them). NaN ranks below every number in the top-k selection and the top-p order.
"""
import ctypes
import ctypes.util
from fractions import Fraction

import numpy as np

F32 = np.float32
NEG_INF = F32(-np.inf)

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.expf.restype = ctypes.c_float
_libm.expf.argtypes = [ctypes.c_float]


def expf(a):
    """The C library's expf over a float32 array."""
    a = np.asarray(a, dtype=F32)
    with np.errstate(over="ignore", under="ignore", invalid="ignore"):
        y = np.exp(a.astype(np.float64))
        f = y.astype(F32)
        up = np.nextafter(f, F32(np.inf)).astype(np.float64)
        dn = np.nextafter(f, F32(-np.inf)).astype(np.float64)
        fd = f.astype(np.float64)
        d = np.minimum(np.abs(y - (fd + up) / 2), np.abs(y - (fd + dn) / 2))
        risky = np.isfinite(y) & (y > 0) & (d <= y * 2.0**-32)
    out = f.copy()
    for i in np.flatnonzero(risky):
        out.flat[i] = F32(_libm.expf(float(a.flat[i])))
    return out


def fma(a, b, c):
    """a * b + c rounded once to double."""
    return float(Fraction(a) * Fraction(b) + Fraction(c))


def xorshift32(x):
    x &= 0xFFFFFFFF
    x ^= (x << 13) & 0xFFFFFFFF
    x ^= x >> 17
    x ^= (x << 5) & 0xFFFFFFFF
    return x


def penalty(x, pen, prev):
    pen = F32(pen)
    if pen == F32(1.0) or len(prev) == 0:
        return
    n = len(x)
    for i in prev:
        if i < 0 or i >= n:
            continue
        v = x[i]
        x[i] = v / pen if v > 0 else v * pen


def temperature(x, t):
    t = F32(t)
    if t > 0 and t != F32(1.0):
        x /= t


def top_k(x, k):
    n = len(x)
    if not (1 <= k < n):
        return
    nums = np.sort(x[~np.isnan(x)])  # ascending
    if k > len(nums):
        return
    t = nums[len(nums) - k]
    x[x < t] = NEG_INF


def top_p(x, p, choose):
    """Masks x in place; returns the size of the undecided tie group (0 when none)."""
    p = F32(p)
    n = len(x)
    if not (0 < p < 1):
        return 0
    order = np.argsort(-x, kind="stable")  # descending, NaN last; ties in index order
    sv = x[order]
    m = sv[0]
    with np.errstate(invalid="ignore"):
        e = expf(sv - m)
    s = 0.0
    for v in e:
        s += float(v)
    if s <= 0:
        return 0
    keep = 1
    if not np.isnan(s):
        inv = 1.0 / s
        pd = float(p)
        cum = 0.0
        found = False
        for i in range(n):
            cum = fma(float(e[i]), inv, cum)
            if cum >= pd:
                keep = i + 1
                found = True
                break
        if not found:
            keep = 1
    if keep >= n:
        return 0
    # The cut falls inside the group of values equal to the last kept one.
    v = sv[keep - 1]
    group = np.flatnonzero(np.isnan(x)) if np.isnan(v) else np.flatnonzero(x == v)
    kept_definite = [int(i) for i in order[:keep] if not (x[i] == v or (np.isnan(v) and np.isnan(x[i])))]
    count = keep - len(kept_definite)
    undecided = 0
    if count == len(group) or v == NEG_INF:
        kept = kept_definite + [int(i) for i in group]
    else:
        chosen = choose([int(i) for i in group], count)
        kept = kept_definite + list(chosen)
        undecided = len(group)
    mask = np.ones(n, dtype=bool)
    mask[kept] = False
    x[mask] = NEG_INF
    return undecided


def multinomial(x, state):
    """-> (id, new_state)."""
    n = len(x)
    nums = x[~np.isnan(x)]
    m = nums.max() if len(nums) else NEG_INF
    if n < 1 or np.isinf(m):
        return 0, state
    fin = np.isfinite(x)
    w = np.zeros(n, dtype=np.float64)
    w[fin] = expf(x[fin] - m).astype(np.float64)
    s = 0.0
    for v in w:
        s += float(v)
    state = xorshift32(state)
    u = F32(state & 0xFFFFFF) / F32(16777216.0)
    target = s * float(u)
    cum = 0.0
    for i in range(n):
        cum += float(w[i])
        if target <= cum:
            return i, state
    if n == 1:
        return 0, state
    best = 0
    for i in range(1, n):
        if x[i] > x[best]:
            best = i
    return best, state


class Sampler:
    def __init__(self, temperature=0.0, top_k=1, top_p=1.0, repetition_penalty=1.0,
                 history_window=16, rng_state=1):
        self.temperature = F32(temperature)
        self.top_k = int(top_k)
        self.top_p = F32(top_p)
        self.repetition_penalty = F32(repetition_penalty)
        self.history_window = int(history_window)
        self.rng_state = int(rng_state)
        self.history = []
        self.undecided = 0  # draws whose top-p cut split a tie group

    def seed(self, seed):
        seed &= 0xFFFFFFFF
        self.rng_state = seed if seed != 0 else 1
        self.history = []

    def _chain(self, x, prev, choose):
        penalty(x, self.repetition_penalty, prev)
        temperature(x, self.temperature)
        top_k(x, self.top_k)
        if top_p(x, self.top_p, choose):
            self.undecided += 1
        i, self.rng_state = multinomial(x, self.rng_state)
        return i

    def sample(self, logits, choose=None):
        """-> (id, logits after the chain)."""
        x = np.array(logits, dtype=F32)
        i = self._chain(x, list(self.history), choose)
        self.history.append(i)
        while len(self.history) > max(self.history_window, 0):
            self.history.pop(0)
        return i, x

    def sample_local(self, logits, prev, choose=None):
        x = np.array(logits, dtype=F32)
        return self._chain(x, list(prev), choose), x
