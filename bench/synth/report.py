"""Tables of the whole-synthesis benchmark from the raw lines of bench/synth/run.sh.

usage: report.py <synth_raw.txt>   (markdown on standard output)

The physical floor of a request, on the same pinned cores: every frame reads the talker's weights
once and the code predictor's 15 steps read theirs 15 times plus the heads table (memory-bound,
at the measured read bandwidth); the prefill and the decoder are bound by arithmetic (at the
measured FMA peak). Byte and operation counts follow from the model's shapes below.
"""
import re
import statistics
import sys

# Talker: 28 layers of width 1024 (queries 16 x 128, keys and values 8 x 128, feed-forward 3072) and
# the 3072 x 1024 output matrix, F16.
TALKER_PARAMS = 28 * (2048 * 1024 + 2 * 1024 * 1024 + 1024 * 2048 + 3 * 3072 * 1024) + 3072 * 1024
TALKER_BYTES = 2 * TALKER_PARAMS
# Code predictor: 5 layers of the same widths, read at each of the 15 steps, and the 15 x 2048 x 1024
# float heads once per frame.
CP_PARAMS = 5 * (2048 * 1024 + 2 * 1024 * 1024 + 1024 * 2048 + 3 * 3072 * 1024)
CP_BYTES = {"f16": 15 * 2 * CP_PARAMS + 4 * 15 * 2048 * 1024, "f32": 15 * 4 * CP_PARAMS + 4 * 15 * 2048 * 1024}
# Decoder: multiply-adds of every product and convolution (2 operations each), 4.96 GFLOP per
# frame at this model's widths (the decoder section's GFLOP column: 59.5 at T=12, 744.6 at T=150).
DEC_FLOP_PER_FRAME = 4.96e9
FRAME_S = 0.08


def kv(line):
    return {k: v for k, _, v in (t.partition("=") for t in line.split()[1:]) if _}


def num(d, k):
    return float(d[k])


def main():
    runs, twins, procs, limits, loads, head, checks = [], [], [], {}, [], [], []
    for line in open(sys.argv[1], encoding="utf-8"):
        w = line.split()
        if not w:
            continue
        if w[0] == "run":
            runs.append(kv(line))
        elif w[0] == "twin" and "FAILED" not in line:
            twins.append(kv(line))
        elif w[0] == "proc":
            procs.append(kv(line))
        elif w[0] == "limit":
            n = int(kv(line)["threads"])
            m = re.search(r"([\d.]+) GFLOP/s total", line)
            if m:
                limits.setdefault(n, {})["peak"] = float(m.group(1)) * 1e9
            m = re.search(r"([\d.]+) GB/s", line)
            if m and "read_bw" in line:
                limits.setdefault(n, {})["bw"] = float(m.group(1)) * 1e9
        elif w[0] == "check":
            checks.append(line.strip()[len("check "):])
        elif w[0] == "load":
            loads.append(line.strip())
        else:
            head.append(line.strip())

    def median(rows, key):
        return statistics.median(num(r, key) for r in rows)

    groups = {}
    for r in runs:
        groups.setdefault((int(r["threads"]), r["cp"], r["mode"], int(r["limit"])), []).append(r)
    twin = {(int(t["threads"]), int(t["frames"])): t for t in twins}

    def floor(n, cp, frames, rows, decoded):
        lim = limits.get(n, {})
        if "peak" not in lim or "bw" not in lim:
            return None
        return ((2 * TALKER_PARAMS * rows + DEC_FLOP_PER_FRAME * decoded) / lim["peak"]
                + frames * (TALKER_BYTES + CP_BYTES[cp]) / lim["bw"])

    fmt = lambda v, f="%.2f": "—" if v is None else f % v  # noqa: E731
    print("\n".join("    " + h for h in head))
    print()
    print("Physical limits on the pinned cores (bench/limits): ")
    for n in sorted(limits):
        print("- %d threads: FMA peak %s GFLOP/s, read bandwidth %s GB/s" % (
            n, fmt(limits[n].get("peak", 0) / 1e9, "%.1f"), fmt(limits[n].get("bw", 0) / 1e9, "%.1f")))
    print("- load average (1/5/15 min): " + "; ".join(l[len("load "):] for l in loads))
    if checks:
        print("- the twin's talker against llama.cpp's (talker_parity, prefill of 21 rows and 4 steps): "
              + "; ".join(checks))
    print()
    print("One pass: per-stage time per frame; compute = the request's wall time (prompt rows, prefill, frame "
          "loop, decoder, WAV); compute/audio below 1 is faster than real time. The PyTorch twin runs the same "
          "request on the same cores with the same prompt length and frame count.")
    print()
    print("| threads | CP weights | frames (audio s) | prompt rows | prompt + prefill s | talker ms/frame | "
          "CP ms/frame | decoder s | compute s | compute/audio | twin talker ms/frame | twin CP ms/frame | "
          "twin decoder s | twin compute s | twin compute/audio | twin / ours | floor s | ours / floor |")
    print("|" + "---|" * 18)
    untwinned = 0
    for (n, cp, mode, lim), rows in sorted(groups.items()):
        if mode != "oneshot":
            continue
        untwinned += (n, lim) not in twin
        fr = int(rows[0]["frames"])
        tot = median(rows, "compute_s")
        t = twin.get((n, lim))
        fl = floor(n, cp, fr, int(rows[0]["prompt_rows"]), fr)
        print("| %d | %s | %d (%.1f)%s | %s | %.3f | %.1f | %.1f | %.2f | %.2f | **%.2f** | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            n, cp.upper(), fr, fr * FRAME_S, "" if fr == lim else " stopped early", rows[0]["prompt_rows"],
            median(rows, "prompt_s") + median(rows, "prefill_s"), median(rows, "talker_ms_frame"),
            median(rows, "cp_ms_frame"), median(rows, "decoder_s"), tot, median(rows, "compute_audio"),
            fmt(t and num(t, "talker_ms_frame"), "%.1f"), fmt(t and num(t, "cp_ms_frame"), "%.1f"),
            fmt(t and num(t, "decoder_s")), fmt(t and num(t, "total_s")), fmt(t and num(t, "compute_audio")),
            fmt(t and num(t, "total_s") / tot, "%.2fx"), fmt(fl), fmt(fl and tot / fl, "%.2fx")))
    if untwinned:
        print()
        print("— in the twin's columns: no twin for that request (SYNTH_TWIN=0, a request longer than "
              "SYNTH_TWIN_MAX_FRAMES, or the twin failed: see the run's twin stderr file).")
    print()
    print("Streaming: each chunk decodes its new frames only (the decoder's stream keeps the prefix's state), on a "
          "thread beside the frame loop; the stage times overlap, so compute s is the request's wall time.")
    print()
    if not any(mode == "stream" for (_, _, mode, _) in groups):
        print("No streamed request in this run (SYNTH_STREAM_CP names none of the run's precisions).")
    print()
    print("| threads | CP weights | frames (audio s) | chunk | first audio ms | chunks | decoder frames run | "
          "decoder s | one-pass decoder s | ratio | talker ms/frame | CP ms/frame | compute s | compute/audio | "
          "floor s | ours / floor |")
    print("|" + "---|" * 16)
    for (n, cp, mode, lim), rows in sorted(groups.items()):
        if mode != "stream":
            continue
        fr, ch = int(rows[0]["frames"]), int(rows[0]["chunk"])
        one = groups.get((n, cp, "oneshot", lim))
        dec, tot = median(rows, "decoder_s"), median(rows, "compute_s")
        one_dec = one and median(one, "decoder_s")
        fl = floor(n, cp, fr, int(rows[0]["prompt_rows"]), int(rows[0]["decoded_frames"]))
        print("| %d | %s | %d (%.1f)%s | %d frames (%d ms) | %.0f | %s | %s | %.2f | %s | %s | %.1f | %.1f | %.2f | **%.2f** | %s | %s |" % (
            n, cp.upper(), fr, fr * FRAME_S, "" if fr == lim else " stopped early", ch, ch * 80,
            1e3 * median(rows, "first_audio_s"), rows[0]["chunks"], rows[0]["decoded_frames"], dec, fmt(one_dec),
            fmt(one_dec and dec / one_dec, "%.1fx"), median(rows, "talker_ms_frame"), median(rows, "cp_ms_frame"),
            tot, median(rows, "compute_audio"), fmt(fl), fmt(fl and tot / fl, "%.2fx")))
    firsts = {}
    for (n, cp, mode, lim), rows in groups.items():
        if mode == "first":
            for r in rows:
                firsts.setdefault((n, cp, int(r["text_frames"]), int(r["prompt_rows"])), {}).setdefault(
                    int(r["chunk"]), []).append(1e3 * num(r, "first_audio_s"))
    if firsts:
        chunks = sorted({c for v in firsts.values() for c in v})
        print()
        print("Time to first audio, ms from the request (prompt rows, prefill, the first chunk's frames and its "
              "decoding), by chunk size; each request stops after its first chunk:")
        print()
        print("| threads | CP weights | text (frames) | prompt rows | " + " | ".join(
            "chunk %d (%d ms)" % (c, 80 * c) for c in chunks) + " |")
        print("|" + "---|" * (4 + len(chunks)))
        for (n, cp, tf, pr), v in sorted(firsts.items()):
            print("| %d | %s | %d | %d | %s |" % (n, cp.upper(), tf, pr, " | ".join(
                fmt(v.get(c) and statistics.median(v[c]), "**%.0f**") for c in chunks)))
    print()
    print("Load and memory, one process per line (talker, tables, code predictor, decoder and speaker encoder):")
    print()
    print("| threads | CP weights | load s | resident after load MiB | peak resident MiB | twin load s |")
    print("|---|---|---|---|---|---|")
    for p in procs:
        n = int(p["threads"])
        t = next((x for x in twins if int(x["threads"]) == n), None)
        print("| %d | %s | %.2f | %s | %s | %s |" % (n, p["cp"].upper(), num(p, "load_s"), p["rss_after_load_mib"],
                                                     p["peak_rss_mib"], fmt(t and num(t, "load_s"))))


if __name__ == "__main__":
    main()
