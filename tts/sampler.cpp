#include "sampler.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

namespace ydrela::tts {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Scratch reused across calls: a sampler runs on one thread, and the talker and
// code predictor call this thousands of times per request.
thread_local std::vector<float> t_values;
thread_local std::vector<uint64_t> t_keys;
thread_local std::vector<int32_t> t_order;
thread_local std::vector<float> t_e;
thread_local std::vector<double> t_w;

void apply_penalty_(float* logits, int n, float penalty, const int* prev, int n_prev) {
    if (penalty == 1.0f || prev == nullptr || n_prev <= 0) return;
    for (int j = 0; j < n_prev; ++j) {
        const int id = prev[j];
        if (id < 0 || id >= n) continue;
        const float x = logits[id];
        logits[id] = x > 0.0f ? x / penalty : x * penalty;
    }
}

void apply_penalty_(float* logits, int n, float penalty, const std::deque<int32_t>& hist) {
    if (penalty == 1.0f || hist.empty()) return;
    for (int32_t id : hist) {
        if (id < 0 || id >= n) continue;
        const float x = logits[id];
        logits[id] = x > 0.0f ? x / penalty : x * penalty;
    }
}

void apply_temperature_(float* logits, int n, float temperature) {
    if (!(temperature > 0.0f) || temperature == 1.0f) return;
    for (int i = 0; i < n; ++i) logits[i] /= temperature;
}

// NaN ranks below every number here, so selection stays a strict weak order:
// when fewer than top_k logits are numbers, nothing is masked.
void apply_top_k_(float* logits, int n, int top_k) {
    if (top_k < 1 || top_k >= n) return;
    float t;
    if (top_k == 1) {  // the code predictor's default: the threshold is the maximum
        bool any = false;
        t = kNegInf;
        for (int i = 0; i < n; ++i) {
            if (std::isnan(logits[i])) continue;
            if (!any || logits[i] > t) t = logits[i];
            any = true;
        }
        if (!any) return;
    } else {
        std::vector<float>& v = t_values;
        v.clear();
        for (int i = 0; i < n; ++i)
            if (!std::isnan(logits[i])) v.push_back(logits[i]);
        const int m = static_cast<int>(v.size());
        if (top_k > m) return;
        std::nth_element(v.begin(), v.begin() + (m - top_k), v.end());
        t = v[m - top_k];
    }
    for (int i = 0; i < n; ++i)
        if (logits[i] < t) logits[i] = kNegInf;
}

// Keeps only order[0] of the descending order (NaN last; among equals the
// lowest index), masking everything else.
void keep_first_sorted_(float* logits, int n) {
    int best = -1;
    for (int i = 0; i < n; ++i) {
        if (std::isnan(logits[i])) continue;
        if (best < 0 || logits[i] > logits[best]) best = i;
    }
    if (best < 0) best = 0;  // every logit is NaN
    for (int i = 0; i < n; ++i)
        if (i != best) logits[i] = kNegInf;
}

void apply_top_p_(float* logits, int n, float p) {
    if (!(p > 0.0f && p < 1.0f)) return;

    // Only finite-or-+inf numbers need sorting: -inf contributes exactly 0 to
    // the sums and is already masked; any NaN makes the sum NaN.
    // Sorted as one integer key per logit: the value's bits mapped so that a larger logit
    // gives a smaller key, then the index (equal logits therefore come in index order).
    std::vector<uint64_t>& keys = t_keys;
    keys.clear();
    bool any_nan = false;
    for (int i = 0; i < n; ++i) {
        const float x = logits[i];
        if (std::isnan(x)) {
            any_nan = true;
        } else if (x > kNegInf) {
            uint32_t b;
            std::memcpy(&b, &x, sizeof b);
            const uint32_t ascending = (b & 0x80000000u) ? ~b : (b | 0x80000000u);
            keys.push_back((static_cast<uint64_t>(~ascending) << 32) | static_cast<uint32_t>(i));
        }
    }
    if (keys.empty() || any_nan) {
        // m is -inf (or NaN) or a NaN weight is summed: the sum is not a number.
        keep_first_sorted_(logits, n);
        return;
    }
    std::sort(keys.begin(), keys.end());
    std::vector<int32_t>& order = t_order;
    order.resize(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) order[i] = static_cast<int32_t>(keys[i] & 0xFFFFFFFFu);

    const int live = static_cast<int>(order.size());
    const float m = logits[order[0]];
    std::vector<float>& e = t_e;
    e.resize(live);
    double sum = 0.0;
    for (int i = 0; i < live; ++i) {
        e[i] = std::exp(logits[order[i]] - m);
        sum += static_cast<double>(e[i]);
    }
    if (sum <= 0.0) return;
    if (std::isnan(sum)) {  // +inf maximum: inf - inf
        keep_first_sorted_(logits, n);
        return;
    }

    const double inv = 1.0 / sum;
    const double pd = static_cast<double>(p);
    double cum = 0.0;
    int keep = 1;  // also when no prefix reaches p (the masked tail adds nothing)
    for (int i = 0; i < live; ++i) {
        cum = std::fma(static_cast<double>(e[i]), inv, cum);
        if (cum >= pd) {
            keep = i + 1;
            break;
        }
    }
    if (keep >= n) return;
    for (int i = keep; i < live; ++i) logits[order[i]] = kNegInf;
}

int32_t multinomial_(float* logits, int n, unsigned& rng_state) {
    float m = kNegInf;
    for (int i = 0; i < n; ++i)
        if (logits[i] > m) m = logits[i];
    if (std::isinf(m)) return 0;

    std::vector<double>& w = t_w;
    w.resize(n);
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const float x = logits[i];
        w[i] = std::isfinite(x) ? static_cast<double>(std::exp(x - m)) : 0.0;
        sum += w[i];
    }

    uint32_t x = rng_state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    rng_state = x;

    const float u = static_cast<float>(x & 0xFFFFFFu) / 16777216.0f;
    const double target = sum * static_cast<double>(u);
    double cum = 0.0;
    for (int i = 0; i < n; ++i) {
        cum += w[i];
        if (target <= cum) return i;
    }
    if (n == 1) return 0;
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (logits[i] > logits[best]) best = i;
    return best;
}

int32_t run_chain_(Sampler& s, float* logits, int n) {
    apply_temperature_(logits, n, s.temperature);
    apply_top_k_(logits, n, s.top_k);
    apply_top_p_(logits, n, s.top_p);
    unsigned state = s.rng_state;
    const int32_t id = multinomial_(logits, n, state);
    s.rng_state = state;
    return id;
}

}  // namespace

void sampler_seed(Sampler& s, unsigned seed) {
    s.rng_state = seed == 0 ? 1u : seed;
    s.history.clear();
}

void sampler_reset_history(Sampler& s) { s.history.clear(); }

int32_t sampler_sample(Sampler& s, float* logits, int n) {
    if (logits == nullptr || n < 1) return 0;
    apply_penalty_(logits, n, s.repetition_penalty, s.history);
    const int32_t id = run_chain_(s, logits, n);
    s.history.push_back(id);
    const size_t window = s.history_window > 0 ? static_cast<size_t>(s.history_window) : 0;
    while (s.history.size() > window) s.history.pop_front();
    return id;
}

int32_t sampler_sample_local(Sampler& s, float* logits, int n, const int* prev, int n_prev) {
    if (logits == nullptr || n < 1) return 0;
    apply_penalty_(logits, n, s.repetition_penalty, prev, n_prev);
    return run_chain_(s, logits, n);
}

}  // namespace ydrela::tts
