#pragma once
// Incremental decoding of one request: frames arrive in order, each push returns only the new
// frames' samples, equal (within the decoder's rounding) to those of Decoder::forward on the whole
// prefix. Every stage is causal, so a push computes the new frames only: the transformer attends
// to the keys and values kept from earlier pushes, and the pre-convolution, the upsampling and the
// vocoder take the few frames of left context each of their layers needs from what earlier pushes
// left behind. The state lives with the stream, one per request.
#include <cstdint>
#include <vector>

#include "decoder.h"

namespace ydrela {
namespace tts {

class DecoderStream {
public:
    explicit DecoderStream(Decoder& dec);  // borrows dec; dec outlives the stream

    // codes: 16 x n, codebook-major (element q*n + t), the n frames that follow those already pushed.
    // n_threads <= 0: the decoder's usual count (GGML_NUM_THREADS rules). Returns 1920*n samples
    // clamped to [-1,1], or an empty vector (with one line on stderr) on failure; after a failure
    // the stream refuses further pushes.
    std::vector<float> push(const std::vector<int>& codes, int n, int n_threads = 0);
    int frames() const { return frames_; }
    // False when the model's pre-convolution looks ahead: then every push decodes the whole prefix.
    static bool incremental(const Decoder& dec);
    // Code frames whose samples the vocoder computed: each frame once, the carried context being
    // read, not recomputed (a pre-convolution that looks ahead makes every push decode its prefix).
    int64_t vocoder_frames_run() const { return vocoder_frames_; }

private:
    bool decode_new(const std::vector<int>& codes, int n, int n_threads, std::vector<float>* wav);
    bool decode_prefix(const std::vector<int>& codes, int n, int n_threads, std::vector<float>* wav);

    Decoder& dec_;
    int frames_ = 0;
    int64_t vocoder_frames_ = 0;
    bool failed_ = false;
    std::vector<float> pre_conv_tail_;  // last quantizer frames: the pre-convolution's left context
    DecoderKvCache kv_;
    StageCarry upsample_, vocoder_;
    std::vector<int> prefix_;  // codebook-major codes so far, kept only when the pre-convolution looks ahead
};

}  // namespace tts
}  // namespace ydrela
