// The speech-token decoder beside the frame loop: one request's frames go to a thread of the
// request's own as their codes are complete, in order, and come back as samples in the same order.
// The frame loop is bound by memory bandwidth and the decoder by arithmetic, so the two share the
// cores better side by side than one after the other.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "decoder.h"

namespace ydrela {
namespace tts {

class DecoderStream;

// Frames [from, to) of the request, decoded.
struct DecodedFrames {
    int from = 0, to = 0;
    std::vector<float> samples;  // 1920 per frame, fewer (empty) when the decoder failed
    double end_s = 0;            // clock reading when the samples were ready
    double decode_s = 0;         // time the decoder spent on them
};

// The worker of one request. Every job is decoded, in the order given, by one DecoderStream; the
// thread is joined by decode_worker_stop, which the destructor calls on every way out of a request.
struct DecodeWorker {
    Decoder* dec = nullptr;
    std::unique_ptr<DecoderStream> stream;
    pthread_t thread{};
    bool running = false;  // a thread was started; else every job is decoded by the caller
    int submitted = 0;     // frames handed over so far
    std::atomic<int> unfinished{0};  // jobs handed over and not yet decoded

    std::mutex mu;
    std::condition_variable cv;
    struct Job {
        int from, to, n_threads;
        std::vector<int> codes;  // codebook-major, 16 x (to - from)
    };
    std::deque<Job> jobs;             // waiting for the thread, under mu
    std::deque<DecodedFrames> done;   // decoded, not yet taken, under mu
    int in_flight = 0;                // jobs handed over and not yet taken, under mu
    bool stop = false;                // under mu

    DecodeWorker();
    DecodeWorker(const DecodeWorker&) = delete;
    DecodeWorker& operator=(const DecodeWorker&) = delete;
    ~DecodeWorker();
};

// Starts the thread (threaded false, or a thread that cannot be made: the caller decodes each job
// as it submits it). The decoder outlives the worker.
void decode_worker_start(DecodeWorker& w, Decoder& dec, bool threaded);
// Frames [w.submitted, w.submitted + n) of the frame-major code list (16 codes per frame), decoded
// with n_threads (<= 0: the decoder's usual count). `here`: the first job is decoded by the caller
// before it returns, even when the thread runs (nothing else is in flight yet).
void decode_worker_submit(DecodeWorker& w, const int32_t* frame_codes, int n, int n_threads, bool here = false);
// True while some job handed over is not decoded yet: one pass hands more frames over only after.
bool decode_worker_busy(const DecodeWorker& w);
// The next decoded job in order: waits for it when `wait`; false when none is ready (or none left).
bool decode_worker_take(DecodeWorker& w, DecodedFrames& out, bool wait);
// Drops the jobs not yet started and joins the thread; the job being decoded ends first.
void decode_worker_stop(DecodeWorker& w);

}  // namespace tts
}  // namespace ydrela
