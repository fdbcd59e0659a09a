"""Side-by-side reference for bench_speaker: the same graph in PyTorch (CPU, float32 convolutions),
same weights, fed mel matrices of the same sizes (3, 15 and 16 s). Times the forward pass only.
usage: bench_speaker_torch.py <enc.gguf> [runs] [threads]   (threads: one count instead of 2, 4 and 6)"""
import sys
import time

import numpy as np
import torch
import torch.nn.functional as Fn

import speaker_ref

DIL = (1, 2, 3, 4)


def forward(W, x):
    def conv(stem, x, p, d):
        return Fn.conv1d(x, W[stem + ".weight"], W[stem + ".bias"], padding=p, dilation=d)

    outs = [torch.relu(conv("blocks.0.conv", x, 2, 1))]
    for B in (1, 2, 3):
        pre, d, inp = f"blocks.{B}", DIL[B], outs[-1]
        h = torch.relu(conv(pre + ".tdnn1.conv", inp, 0, 1))
        ys = [h[:, 0:64]]
        for g in range(1, 8):
            c = h[:, g * 64:(g + 1) * 64]
            ys.append(torch.relu(conv(f"{pre}.res2net_block.blocks.{g - 1}.conv", c if g == 1 else c + ys[-1], d, d)))
        t = torch.relu(conv(pre + ".tdnn2.conv", torch.cat(ys, 1), 0, 1))
        z = torch.relu(conv(pre + ".se_block.conv1", t.mean(2, keepdim=True), 0, 1))
        g = torch.sigmoid(conv(pre + ".se_block.conv2", z, 0, 1))
        outs.append(t * g + inp)
    m = torch.relu(conv("mfa.conv", torch.cat(outs[1:], 1), 0, 1))
    T = m.shape[2]
    mu_g = m.mean(2, keepdim=True)
    sd_g = torch.sqrt(((m - mu_g) ** 2).mean(2, keepdim=True) + 1e-12)
    G = torch.cat([m, mu_g.expand(-1, -1, T), sd_g.expand(-1, -1, T)], 1)
    a = torch.tanh(torch.relu(conv("asp.tdnn.conv", G, 0, 1)))
    w = torch.softmax(conv("asp.conv", a, 0, 1), dim=2)
    mu = (w * m).sum(2, keepdim=True)
    sd = torch.sqrt((w * (m - mu) ** 2).sum(2, keepdim=True) + 1e-12)
    return conv("fc", torch.cat([mu, sd], 1), 0, 1)[0, :, 0]


def main():
    W = {k: torch.from_numpy(v.astype(np.float32)) for k, v in speaker_ref.load_gguf(sys.argv[1]).items()}
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    thread_counts = (int(sys.argv[3]),) if len(sys.argv) > 3 else (2, 4, 6)
    rng = np.random.default_rng(0)
    with torch.inference_mode():
        for seconds in (3, 15, 16):
            T = seconds * 24000 // 256
            x = torch.from_numpy(rng.uniform(-11, 0, (1, 128, T)).astype(np.float32))
            for threads in thread_counts:
                torch.set_num_threads(threads)
                forward(W, x)
                ts = []
                for _ in range(runs):
                    t0 = time.perf_counter()
                    forward(W, x)
                    ts.append(time.perf_counter() - t0)
                print(f"{seconds:2d} s (T={T}) threads={threads}: torch forward best {min(ts) * 1e3:.1f} ms "
                      f"mean {np.mean(ts) * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
