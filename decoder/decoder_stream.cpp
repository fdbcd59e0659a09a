/*
 * Decodes speech codes chunk by chunk, returning for each push only the samples of its new frames.
 * A push checks the codes, then picks one of two paths by the width of the pre-convolution's
 * kernel. The incremental path runs the decoder's stages on the new frames alone, with left
 * context carried between calls; the other keeps all codes so far and decodes them again. Pushes
 * must come in stream order, since each builds on the state the last one left.
 */
#include "decoder_stream.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <new>

namespace ydrela {
namespace tts {

namespace {

constexpr int N_CODEBOOKS = 16;
constexpr int PRE_CONV_ZEROS = 2;  // zero frames before the pre-convolution's input: its left context

}  // namespace

DecoderStream::DecoderStream(Decoder& dec) : dec_(dec) {}

// A pre-convolution wider than its context sees the next frame: the frames decoded so far change
// when it comes.
bool DecoderStream::incremental(const Decoder& dec) {
    return dec.tensors.at("pre_conv.weight")->ne[0] <= PRE_CONV_ZEROS + 1;
}

std::vector<float> DecoderStream::push(const std::vector<int>& codes, int n, int n_threads) {
    if (failed_) {
        std::fprintf(stderr, "DecoderStream::push: refused, an earlier push of this stream failed\n");
        return {};
    }
    // An empty push is a no-op that leaves the stream usable; n == 0 with codes present still goes
    // through the check.
    if (n == 0 && codes.empty()) return {};
    bool ok = dec_.check_codes(codes, n);
    // The 64-bit sum cannot overflow, and the bound keeps sample counts within int: at 1920
    // samples per frame, the limit is 559240 frames.
    if (ok && (int64_t)frames_ + n > INT_MAX / 2 / std::max(1, dec_.cfg.total_upsample)) {
        std::fprintf(stderr, "DecoderStream::push: %d frames after %d are too many\n", n, frames_);
        ok = false;
    }
    std::vector<float> wav;
    if (ok) {
        try {
            ok = incremental(dec_) ? decode_new(codes, n, n_threads, &wav) : decode_prefix(codes, n, n_threads, &wav);
        } catch (const std::bad_alloc&) {
            std::fprintf(stderr, "DecoderStream::push: out of memory for %d frames after %d\n", n, frames_);
            ok = false;
        }
        if (ok && wav.size() != (size_t)dec_.cfg.total_upsample * n) {
            std::fprintf(stderr, "DecoderStream::push: %zu samples for %d frames\n", wav.size(), n);
            ok = false;
        }
    }
    if (!ok) {
        // Failure is permanent because a stage may fail after earlier ones have advanced their
        // carried context, so a retry would feed the same frames twice.
        failed_ = true;
        return {};
    }
    frames_ += n;
    return wav;
}

bool DecoderStream::decode_new(const std::vector<int>& codes, int n, int n_threads, std::vector<float>* wav) {
    const int nt = Decoder::thread_count(n_threads);
    const int64_t D = dec_.cfg.codebook_dim, C = dec_.cfg.latent_dim;
    std::vector<float> h1 = dec_.stage_quantizer(codes, n, nt);
    if (h1.empty()) return false;
    // the pre-convolution over the carried frames and the new ones; only the new frames' outputs are kept
    const int64_t ctx = (int64_t)pre_conv_tail_.size() / D;
    h1.insert(h1.begin(), pre_conv_tail_.begin(), pre_conv_tail_.end());
    const int64_t Tw = ctx + n;
    // Pushes of 1 then 3 frames: the first keeps 1 frame, the second convolves 1 + 3 = 4, keeps
    // the last 2 and drops 1 output.
    const int64_t keep = std::min<int64_t>(Tw, PRE_CONV_ZEROS);
    pre_conv_tail_.assign(h1.end() - keep * D, h1.end());
    std::vector<float> h2 = dec_.stage_pre_conv(h1, (int)Tw, nt);
    if (h2.empty()) return false;
    h2.erase(h2.begin(), h2.begin() + ctx * C);
    std::vector<float> h3 = dec_.stage_pre_transformer(h2, n, nt, &kv_);
    if (h3.empty()) return false;
    std::vector<float> h4 = dec_.stage_upsample(h3, n, nt, &upsample_);
    if (h4.empty()) return false;
    *wav = dec_.sched ? dec_.stage_bigvgan_sched(h4, 4 * n, n_threads, &vocoder_) : dec_.stage_bigvgan(h4, 4 * n, nt, &vocoder_);
    if (wav->empty()) return false;
    vocoder_frames_ += n;
    return true;
}

bool DecoderStream::decode_prefix(const std::vector<int>& codes, int n, int n_threads, std::vector<float>* wav) {
    const int d = frames_, T = d + n;
    std::vector<int> all((size_t)N_CODEBOOKS * T);
    for (int q = 0; q < N_CODEBOOKS; ++q) {
        // Rows are codebook-major, so a longer T shifts each one: with d = 2 and n = 1, codebook 1
        // moves from offset 2 to 3 and its new code lands at 5.
        std::copy(prefix_.begin() + (size_t)q * d, prefix_.begin() + (size_t)(q + 1) * d, all.begin() + (size_t)q * T);
        std::copy(codes.begin() + (size_t)q * n, codes.begin() + (size_t)(q + 1) * n, all.begin() + (size_t)q * T + d);
    }
    std::vector<float> out = dec_.forward(all, T, n_threads);
    if (out.size() != (size_t)dec_.cfg.total_upsample * T) return false;
    prefix_ = std::move(all);
    wav->assign(out.begin() + (size_t)dec_.cfg.total_upsample * d, out.end());
    // Adds T, not n, as the whole prefix went through the vocoder again.
    vocoder_frames_ += T;
    return true;
}

}  // namespace tts
}  // namespace ydrela
