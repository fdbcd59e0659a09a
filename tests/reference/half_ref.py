"""Reference of the recognition engine's half-precision conversions, on raw bit patterns.

float_to_half: sign to bit 15; exponent e of the float (8 bits), mantissa m (23 bits):
  e >= 143 -> infinity (NaN keeps a non-zero mantissa: 0x7C01 with its sign);
  113..142 -> ((e - 112) << 10) + (m >> 13) + bit 12 of m   (ties away from zero, carry allowed);
  102..112 -> f = m + 2^23; (f >> (126 - e)) + ((f >> (125 - e)) & 1);
  <= 101  -> signed zero.
half_to_float is exact, so numpy's own float16 -> float32 widening is its reference.
"""
import numpy as np


def float_to_half_bits(bits):
    b = np.asarray(bits, dtype=np.uint32).astype(np.int64)
    s = (b >> 16) & 0x8000
    e = (b >> 23) & 0xFF
    m = b & 0x7FFFFF
    out = np.zeros_like(b)
    big = e >= 143
    out[big] = 0x7C00 + ((e[big] == 255) & (m[big] != 0))
    nrm = (e >= 113) & (e <= 142)
    out[nrm] = ((e[nrm] - 112) << 10) + (m[nrm] >> 13) + ((m[nrm] >> 12) & 1)
    sub = (e >= 102) & (e <= 112)
    f = m[sub] + (1 << 23)
    out[sub] = (f >> (126 - e[sub])) + ((f >> (125 - e[sub])) & 1)
    return (s | out).astype(np.uint16)


def half_to_float_bits(h):
    return np.asarray(h, dtype=np.uint16).view(np.float16).astype(np.float32).view(np.uint32)
