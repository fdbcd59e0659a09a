"""Independent byte-level BPE tokenizer for the Qwen2 vocabulary GGUF, in plain Python.

Reads tokens, token types and merges from the GGUF header (a small reader: gguf-py's takes
over ten seconds on 300k strings); pre-splits with the Qwen2 pattern, letters
and numbers being the Unicode L* and N* categories of unicodedata; maps bytes to the GPT-2
printable alphabet; merges by rank. Control and user-defined tokens are cut out of the text
first (control ones only when special tokens are parsed), longest first.
"""
import re
import struct
import sys
import unicodedata

import numpy as np

from byte_alphabet import byte_to_char

CONTROL, USER_DEFINED = 3, 4


def _category_class(prefix):
    ranges, start, prev = [], None, None
    for cp in range(sys.maxunicode + 1):
        if unicodedata.category(chr(cp)).startswith(prefix):
            if start is None:
                start = cp
            prev = cp
        elif start is not None:
            ranges.append((start, prev))
            start = None
    if start is not None:
        ranges.append((start, prev))
    return "".join(re.escape(chr(a)) + ("-" + re.escape(chr(b)) if b > a else "") for a, b in ranges)


L, N = _category_class("L"), _category_class("N")
PRETOKENIZE = re.compile(
    r"(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])"
    rf"|[^\r\n{L}{N}]?[{L}]+"
    rf"|[{N}]"
    rf"| ?[^\s{L}{N}]+[\r\n]*"
    r"|\s*[\r\n]+|\s+(?!\S)|\s+")


BYTE_CHAR = byte_to_char()


_SCALARS = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q", 12: "<d"}


def read_gguf_kv(path):
    """The key/value section of a GGUF file: {key: value}, arrays as lists or numpy arrays."""
    buf = open(path, "rb").read()
    if buf[:4] != b"GGUF":
        raise ValueError(f"{path}: not a GGUF file")
    pos = 8 + 8  # magic, version, tensor count
    (n_kv,) = struct.unpack_from("<Q", buf, pos)
    pos += 8

    def string():
        nonlocal pos
        (n,) = struct.unpack_from("<Q", buf, pos)
        s = buf[pos + 8:pos + 8 + n].decode("utf-8")
        pos += 8 + n
        return s

    def value(t):
        nonlocal pos
        if t == 8:
            return string()
        if t == 9:
            (et, n) = struct.unpack_from("<IQ", buf, pos)
            pos += 12
            if et in _SCALARS:
                a = np.frombuffer(buf, dtype=np.dtype(_SCALARS[et]), count=n, offset=pos)
                pos += a.nbytes
                return a
            return [value(et) for _ in range(n)]
        fmt = _SCALARS[t]
        (v,) = struct.unpack_from(fmt, buf, pos)
        pos += struct.calcsize(fmt)
        return v

    kv = {}
    for _ in range(n_kv):
        key = string()
        (t,) = struct.unpack_from("<I", buf, pos)
        pos += 4
        kv[key] = value(t)
    return kv


class Qwen2Bpe:
    def __init__(self, path):
        kv = read_gguf_kv(path)
        self.tokens = kv["tokenizer.ggml.tokens"]
        self.types = [int(v) for v in kv["tokenizer.ggml.token_type"]]
        self.ids = {t: i for i, t in enumerate(self.tokens)}
        self.ranks = {tuple(m.split(" ", 1)): k for k, m in enumerate(kv["tokenizer.ggml.merges"])}
        self.control = sorted((t for t, k in zip(self.tokens, self.types) if k == CONTROL), key=len, reverse=True)
        self.user = sorted((t for t, k in zip(self.tokens, self.types) if k == USER_DEFINED), key=len, reverse=True)

    def _bpe(self, word):
        parts = [BYTE_CHAR[b] for b in word.encode("utf-8")]
        while len(parts) > 1:
            best, at = None, -1
            for i in range(len(parts) - 1):
                rk = self.ranks.get((parts[i], parts[i + 1]))
                if rk is not None and (best is None or rk < best):
                    best, at = rk, i
            if best is None:
                break
            parts[at:at + 2] = [parts[at] + parts[at + 1]]
        return [self.ids[p] for p in parts]

    def _plain(self, text):
        out = []
        for word in PRETOKENIZE.findall(text):
            out += self._bpe(word)
        return out

    def encode(self, text, parse_special):
        specials = (self.control + self.user) if parse_special else self.user
        specials.sort(key=len, reverse=True)
        out, i, start = [], 0, 0
        while i < len(text):
            hit = next((s for s in specials if text.startswith(s, i)), None)
            if hit is None:
                i += 1
                continue
            out += self._plain(text[start:i]) + [self.ids[hit]]
            i += len(hit)
            start = i
        return out + self._plain(text[start:])
