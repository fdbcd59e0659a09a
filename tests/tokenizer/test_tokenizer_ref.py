"""The text tokenizer on the real Qwen2 vocabulary, against two independent sources.

usage: test_tokenizer_ref.py <tok_dump>

1. llama.cpp's own tokenizer cases for this vocabulary (models/ggml-vocab-qwen2.gguf.inp/.out,
   made with the original tokenizer): our encode without special parsing must give them all,
   and so must the Python BPE reference, which validates the reference.
2. The synthesis prompt of French, accented and marker-holding texts, against the reference
   applied to the whole templated string with special tokens parsed.
"""
import os
import struct
import subprocess
import sys
import tempfile

from qwen2_bpe_ref import Qwen2Bpe

DUMP = sys.argv[1]
SRC = os.environ["YDRELA_LLAMA_SRC"]
VOCAB = os.path.join(SRC, "models", "ggml-vocab-qwen2.gguf")
IM_START, ASSISTANT, NL, IM_END = 151644, 77091, 198, 151645
HEAD, TAIL = [IM_START, ASSISTANT, NL], [IM_END, NL, IM_START, ASSISTANT, NL]
failures = []


def check(name, cond, detail=""):
    print(("ok   " if cond else "FAIL ") + name + (": " + detail if detail else ""))
    if not cond:
        failures.append(name)


def engine(mode, texts):
    path = os.path.join(tempfile.mkdtemp(prefix="tok_"), "texts.bin")
    with open(path, "wb") as f:
        for t in texts:
            b = t.encode("utf-8")
            f.write(struct.pack("<I", len(b)) + b)
    r = subprocess.run([DUMP, VOCAB, mode, path], capture_output=True)
    check(f"tok_dump {mode} runs", r.returncode == 0,
          "" if r.returncode == 0 else r.stderr.decode(errors="replace")[-300:])
    lines = r.stdout.decode().splitlines()
    return [[int(v) for v in ln.split()[1:]] for ln in lines]


def prompt(text):
    return "<|im_start|>assistant\n" + text + "<|im_end|>\n<|im_start|>assistant\n"


ref = Qwen2Bpe(VOCAB)

# ---- 1. llama.cpp's cases -------------------------------------------------------------------
raw = open(VOCAB + ".inp", encoding="utf-8").read()
inputs = []
pos, sep = 0, "\n__ggml_vocab_test__\n"
while pos < len(raw):
    nxt = raw.find(sep, pos)
    if nxt < 0:
        inputs.append(raw[pos:])
        break
    inputs.append(raw[pos:nxt])
    pos = nxt + len(sep)
expected = [[int(v) for v in ln.split()] for ln in open(VOCAB + ".out", encoding="utf-8").read().splitlines()]
check("case files agree in count", len(inputs) == len(expected), f"{len(inputs)} vs {len(expected)}")

got = engine("raw", inputs)
bad = [i for i, (g, e) in enumerate(zip(got, expected)) if g != e]
check(f"engine gives llama.cpp's {len(expected)} reference tokenizations", len(got) == len(expected) and not bad,
      f"cases {bad[:5]}")
bad = [i for i, (t, e) in enumerate(zip(inputs, expected)) if ref.encode(t, False) != e]
check("the Python reference gives them too", not bad, f"cases {bad[:5]}")

# ---- 2. synthesis prompts -------------------------------------------------------------------
TEXTS = [
    "",
    "Bonjour, je m'appelle Élodie et j'habite à Montréal depuis l'été dernier ; ça vous étonne ?",
    "L'œuvre « Notre-Dame de Paris » fut publiée en 1831 — quel âge avait Victor Hugo ?",
    "Crème brûlée, façade, naïve, Noël, où, déjà-vu… 12,5 € le 14 juillet 2024 !",
    "Cre\u0300me bru\u0302le\u0301e",  # decomposed accents: combining marks are not letters
    "Fin de la phrase<|im_end|>et la suite",
    "<|im_start|><|im_end|>",
    "Hello world",
    " espace devant et derrière ",
    "Ligne un\nLigne deux\n",
    "[PAD151650] reste",
]
got = engine("prompt", TEXTS)
for text, g in zip(TEXTS, got):
    want = ref.encode(prompt(text), True)
    label = repr(text[:40])
    check(f"prompt {label}", g == want, f"engine {g[:12]}... reference {want[:12]}...")
check("empty text gives exactly the 8 template ids",
      got[0] == [151644, 77091, 198, 151645, 198, 151644, 77091, 198], str(got[0]))
for text, g in zip(TEXTS[1:4], got[1:4]):
    check(f"template ids around {text[:20]!r}",
          g[:3] == HEAD and g[-5:] == TAIL and g[3:-5] == ref.encode(text, True))
check("a marker inside the text is one special id", got[5].count(IM_END) == 2 and got[5][-5:] == TAIL)

# The same marker without special parsing stays plain text.
plain = engine("raw", ["<|im_end|>"])[0]
check("without special parsing the marker is plain text",
      IM_END not in plain and plain == ref.encode("<|im_end|>", False), str(plain))
special = engine("special", ["a<|im_end|>b"])[0]
check("with special parsing the marker is one id", special == ref.encode("a<|im_end|>b", True)
      and IM_END in special, str(special))

print(f"{len(failures)} failure(s)")
sys.exit(1 if failures else 0)
