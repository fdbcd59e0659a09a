// The speech-token decoder on a thread of the request's own.
#include "decode_worker.h"

#include <cstdio>
#include <utility>

#include "decoder_stream.h"
#include "yd_clock.h"

namespace ydrela {
namespace tts {

namespace {

// Runs without w.mu held, on the worker thread or in the submitting caller, so a long decode does
// not block submit or take.
DecodedFrames decode_job(DecodeWorker& w, const DecodeWorker::Job& job) {
    DecodedFrames d;
    d.from = job.from;
    d.to = job.to;
    const double t0 = yd_now_s();
    d.samples = w.stream->push(job.codes, job.to - job.from, job.n_threads);
    d.end_s = yd_now_s();
    d.decode_s = d.end_s - t0;
    return d;
}

void* worker_main(void* arg) {
    DecodeWorker& w = *static_cast<DecodeWorker*>(arg);
    std::unique_lock<std::mutex> lock(w.mu);
    for (;;) {
        w.cv.wait(lock, [&] { return w.stop || !w.jobs.empty(); });
        // Tested before the queue, so a stop wins over jobs still waiting.
        if (w.stop) break;
        DecodeWorker::Job job = std::move(w.jobs.front());
        w.jobs.pop_front();
        lock.unlock();
        DecodedFrames d = decode_job(w, job);
        // The count drops before the result is queued, so decode_worker_busy can already say false
        // while a take that does not wait still finds nothing.
        w.unfinished.fetch_sub(1, std::memory_order_release);
        lock.lock();
        w.done.push_back(std::move(d));
        w.cv.notify_all();
    }
    return nullptr;
}

}  // namespace

DecodeWorker::DecodeWorker() = default;
DecodeWorker::~DecodeWorker() { decode_worker_stop(*this); }

void decode_worker_start(DecodeWorker& w, Decoder& dec, bool threaded) {
    w.dec = &dec;
    w.stream.reset(new DecoderStream(dec));
    if (threaded) w.running = pthread_create(&w.thread, nullptr, worker_main, &w) == 0;
}

void decode_worker_submit(DecodeWorker& w, const int32_t* frame_codes, int n, int n_threads, bool here) {
    if (n < 1 || !w.stream) return;
    DecodeWorker::Job job{w.submitted, w.submitted + n, n_threads, std::vector<int>((size_t)16 * n)};
    // Frame-major to codebook-major: with n = 2, code 3 of frame 1 moves from index 19 to index 7.
    for (int t = 0; t < n; ++t)
        for (int q = 0; q < 16; ++q) job.codes[(size_t)q * n + t] = frame_codes[(size_t)t * 16 + q];
    // Must come before submitted grows. Once a job has been handed over, the thread may be using
    // the stream, so the caller may not.
    here = here && w.submitted == 0;
    w.submitted += n;
    if (!w.running || here) {
        DecodedFrames d = decode_job(w, job);
        std::lock_guard<std::mutex> lock(w.mu);
        w.done.push_back(std::move(d));
        // Already decoded, so it counts as in flight but not in unfinished.
        ++w.in_flight;
        return;
    }
    std::lock_guard<std::mutex> lock(w.mu);
    w.jobs.push_back(std::move(job));
    ++w.in_flight;
    // Raised while mu is held, before the worker can pop the job, so the count cannot go below
    // zero.
    w.unfinished.fetch_add(1, std::memory_order_relaxed);
    w.cv.notify_all();
}

bool decode_worker_busy(const DecodeWorker& w) { return w.unfinished.load(std::memory_order_acquire) > 0; }

bool decode_worker_take(DecodeWorker& w, DecodedFrames& out, bool wait) {
    std::unique_lock<std::mutex> lock(w.mu);
    // With nothing handed over, waiting would never end.
    if (w.in_flight == 0) return false;
    if (wait) w.cv.wait(lock, [&] { return !w.done.empty(); });
    if (w.done.empty()) return false;
    out = std::move(w.done.front());
    w.done.pop_front();
    --w.in_flight;
    return true;
}

void decode_worker_stop(DecodeWorker& w) {
    if (!w.running) return;
    {
        std::lock_guard<std::mutex> lock(w.mu);
        w.stop = true;
        w.jobs.clear();
        w.cv.notify_all();
    }
    // Joined with mu released, since the worker needs it to store its last result and see stop.
    pthread_join(w.thread, nullptr);
    w.running = false;
}

}  // namespace tts
}  // namespace ydrela
