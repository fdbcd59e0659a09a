#!/usr/bin/env python3
"""Copies a GGUF file with its 2-D F16 weights quantized to Q4_0 (the form models are shipped in
for phones), keys and other tensors as they are: for measuring what llama.cpp does at load with a
quantized model (llm_mem_bench). Needs numpy and gguf-py (PYTHONPATH=<llama src>/gguf-py).

    gguf_q4_0.py <in.gguf> <out.gguf>
"""
import sys

import numpy as np
import gguf
from gguf import GGMLQuantizationType as Q


def main(src, dst):
    r = gguf.GGUFReader(src)
    arch = bytes(r.fields["general.architecture"].parts[-1]).decode()
    w = gguf.GGUFWriter(dst, arch)
    for name, f in r.fields.items():
        if name.startswith("GGUF.") or name == "general.architecture":
            continue
        t = f.types[0]
        if t == gguf.GGUFValueType.STRING:
            w.add_string(name, bytes(f.parts[-1]).decode())
        elif t == gguf.GGUFValueType.ARRAY:
            sub = f.types[-1]
            vals = [bytes(f.parts[i]).decode() if sub == gguf.GGUFValueType.STRING else f.parts[i][0] for i in f.data]
            w.add_array(name, vals)
        else:
            w.add_key_value(name, f.parts[-1][0], t)
    for t in r.tensors:
        shape = [int(d) for d in reversed(t.shape)]  # numpy order
        data = np.asarray(t.data).reshape(shape)
        if t.tensor_type == Q.F16 and len(shape) == 2 and shape[-1] % 32 == 0:
            w.add_tensor(t.name, gguf.quants.quantize(data.astype(np.float32), Q.Q4_0), raw_dtype=Q.Q4_0)
        else:
            w.add_tensor(t.name, data, raw_dtype=t.tensor_type)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
