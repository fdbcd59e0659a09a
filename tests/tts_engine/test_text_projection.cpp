// Text projection: the blocked, threaded form against the row-by-row loop written out here, bit for
// bit, over row counts on and off the block size, widths, biases and thread counts; and the cap of
// thread counts at the process's CPU mask that it shares with the decoder's stages.
#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tts_engine.h"
#include "yd_cpu.h"

namespace {

enum class Fill {
    mixed,       // values of both signs spread over a few orders of magnitude
    large,       // sums past +-100, where expf overflows and the SiLU gives -0 or its input
    signed_zero  // +0 weights, negative inputs, -0 biases: every product and sum is -0
};

// One row of the test table. A false bias flag passes a null bias pointer, and threads reaches
// only text_projection_parallel, since text_projection takes no thread count.
struct Case {
    const char* name;
    int32_t n, d_in, d_out;
    bool bias1, bias2;
    int threads;
    Fill fill;
};

// The projection as a plain loop: bias, then the products added in ascending order, SiLU between.
void reference(const std::vector<float>& x, int32_t n, const std::vector<float>& W1, const float* b1,
               const std::vector<float>& W2, const float* b2, int32_t d_in, int32_t d_out,
               std::vector<float>& out, std::vector<float>& last_hidden) {
    // One hidden row, overwritten for each input row, so after the loop it holds the activations
    // of the last row.
    std::vector<float> h(d_in);
    for (int32_t r = 0; r < n; ++r) {
        for (int32_t o = 0; o < d_in; ++o) {
            // The sum starts from the bias and grows in ascending i. Float addition is not
            // associative, so another order could change the last bits and break the bitwise
            // comparison.
            float t = b1 ? b1[o] : 0.0f;
            for (int32_t i = 0; i < d_in; ++i) t = t + W1[(size_t)o * d_in + i] * x[(size_t)r * d_in + i];
            // SiLU written as t / (1 + e^-t). For t = -100, expf(100) overflows to infinity and
            // the quotient is -0; for t = 100 the divisor rounds to 1 and t comes back unchanged.
            h[o] = t / (1.0f + expf(-t));
        }
        for (int32_t o = 0; o < d_out; ++o) {
            // Without a bias the sum starts at +0, and +0 + -0 is +0. The signed-zero fill
            // therefore gives -0 outputs with biases and +0 without, which is why both cases are
            // in the table.
            float u = b2 ? b2[o] : 0.0f;
            for (int32_t i = 0; i < d_in; ++i) u = u + W2[(size_t)o * d_in + i] * h[i];
            out[(size_t)r * d_out + o] = u;
        }
    }
    // Kept so that the scratch row text_projection leaves behind can be checked too.
    last_hidden = h;
}

// Deterministic values: the same seed and fill give the same vector on every run. is_input and
// is_bias matter only for the signed_zero fill.
std::vector<float> make(size_t count, uint32_t seed, Fill fill, bool is_input, bool is_bias) {
    std::vector<float> v(count);
    for (size_t k = 0; k < count; ++k) {
        // Unsigned arithmetic wraps modulo 2^32, so the overflow here is well defined.
        seed = seed * 1664525u + 1013904223u;
        // Bits 8 to 23 give 0..65535: 0 maps to -1, 32768 to 0 and 65535 to just under 1.
        const float u = (float)((seed >> 8) & 0xffff) / 32768.0f - 1.0f;  // [-1, 1)
        switch (fill) {
            case Fill::mixed:
                // The exponent runs from -3 to 3, so u is scaled by 1/8 up to 8.
                v[k] = u * std::ldexp(1.0f, (int)((seed >> 4) % 7) - 3);
                break;
            case Fill::large:
                v[k] = u * 40.0f;
                break;
            case Fill::signed_zero:
                // Inputs lie in [-1.5, -0.5] and are never zero, so a +0 weight times an input is
                // exactly -0.
                v[k] = is_input ? -(std::fabs(u) + 0.5f) : (is_bias ? -0.0f : 0.0f);
                break;
        }
    }
    return v;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    // Compares bytes because == on floats treats -0 and +0 as equal and would hide a lost sign.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(TextProjection, BitIdenticalToTheRowLoop) {
    // With d_in = 0 both inner sums are empty, so each output is its second bias, or +0 when there
    // is none.
    const Case cases[] = {
        {"one_row", 1, 16, 8, true, true, 1, Fill::mixed},
        {"one_row_threads", 1, 16, 8, true, true, 4, Fill::mixed},
        {"block_minus_one", 7, 33, 20, true, true, 3, Fill::mixed},
        {"one_block", 8, 64, 32, true, true, 2, Fill::mixed},
        {"block_plus_one", 9, 64, 32, false, true, 4, Fill::mixed},
        {"no_biases", 17, 40, 24, false, false, 4, Fill::mixed},
        {"first_bias_only", 17, 40, 24, true, false, 2, Fill::mixed},
        {"odd_widths", 13, 5, 3, true, true, 4, Fill::mixed},
        {"width_one", 10, 1, 1, true, true, 2, Fill::mixed},
        {"more_threads_than_outputs", 5, 12, 6, true, true, 16, Fill::mixed},
        {"more_threads_than_cores", 30, 96, 48, true, true, 64, Fill::mixed},
        {"a_prompt", 72, 256, 128, true, true, 4, Fill::mixed},
        {"expf_overflow", 11, 24, 12, true, true, 3, Fill::large},
        {"signed_zeros", 9, 16, 8, true, true, 2, Fill::signed_zero},
        {"signed_zeros_no_bias", 3, 16, 8, false, false, 1, Fill::signed_zero},
        {"no_inputs", 6, 0, 5, true, true, 2, Fill::mixed},
        {"no_inputs_no_bias", 6, 0, 5, false, false, 2, Fill::mixed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each array has its own seed, so swapped arguments or mixed-up weights do not cancel out.
        const std::vector<float> x = make((size_t)c.n * c.d_in, 1, c.fill, true, false);
        const std::vector<float> W1 = make((size_t)c.d_in * c.d_in, 2, c.fill, false, false);
        const std::vector<float> W2 = make((size_t)c.d_out * c.d_in, 3, c.fill, false, false);
        const std::vector<float> b1 = make(c.d_in, 4, c.fill, false, true);
        const std::vector<float> b2 = make(c.d_out, 5, c.fill, false, true);
        const float* pb1 = c.bias1 ? b1.data() : nullptr;
        const float* pb2 = c.bias2 ? b2.data() : nullptr;

        std::vector<float> want((size_t)c.n * c.d_out), want_hidden;
        reference(x, c.n, W1, pb1, W2, pb2, c.d_in, c.d_out, want, want_hidden);

        // Prefilled with 7 so that an element the call leaves unwritten shows up as a mismatch.
        std::vector<float> got((size_t)c.n * c.d_out, 7.0f);
        text_projection_parallel(x.data(), c.n, W1.data(), pb1, W2.data(), pb2, got.data(), c.d_in, c.d_out, c.threads);
        EXPECT_TRUE(same_bits(got, want)) << "text_projection_parallel, " << c.threads << " threads";

        std::vector<float> got1((size_t)c.n * c.d_out, 7.0f), tmp(c.d_in, 7.0f);
        text_projection(x.data(), c.n, W1.data(), pb1, W2.data(), pb2, tmp.data(), got1.data(), c.d_in, c.d_out);
        EXPECT_TRUE(same_bits(got1, want)) << "text_projection";
        // After the call the scratch row must hold the hidden activations of the last input row,
        // bit for bit.
        EXPECT_TRUE(same_bits(tmp, want_hidden)) << "text_projection's scratch row";
    }
}

// No rows: nothing is written.
TEST(TextProjection, NoRowsWritesNothing) {
    // The 16 ones serve as the input and as both 4x4 weight matrices.
    const std::vector<float> W(16, 1.0f), b(4, 1.0f);
    std::vector<float> out(4, 7.0f), tmp(4, 7.0f);
    // A negative count must act like zero; converted to an unsigned size it would become a huge
    // row count.
    for (int n : {0, -3}) {
        text_projection_parallel(W.data(), n, W.data(), b.data(), W.data(), b.data(), out.data(), 4, 4, 4);
        text_projection(W.data(), n, W.data(), b.data(), W.data(), b.data(), tmp.data(), out.data(), 4, 4);
        // Both calls share out, so this one check covers them both.
        EXPECT_EQ(out, std::vector<float>(4, 7.0f));
        EXPECT_EQ(tmp, std::vector<float>(4, 7.0f));
    }
}

// Pinned to k cores, thread counts are capped at k whatever is asked.
TEST(CpuMask, ThreadCountsNeverExceedTheMask) {
    cpu_set_t saved;
    // Pid 0 means the calling thread. Its mask is kept to pick cores from and to restore later.
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &saved)) cores.push_back(c);
    EXPECT_EQ(yd_cpu_count(), (int)cores.size());
    for (size_t k : {size_t(1), size_t(2)}) {
        // On a single-core mask the k = 2 round is skipped.
        if (k > cores.size()) break;
        SCOPED_TRACE(k);
        cpu_set_t set;
        CPU_ZERO(&set);
        // Cores come from the saved mask, so the test pins itself only to CPUs it was already
        // allowed to use.
        for (size_t i = 0; i < k; ++i) CPU_SET(cores[i], &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        // EXPECT rather than ASSERT, so a failed check still reaches the call that restores the
        // mask.
        EXPECT_EQ(yd_cpu_count(), (int)k);
        EXPECT_EQ(yd_cap_threads(8), (int)k);
        EXPECT_EQ(yd_cap_threads(1), 1);
        // Zero and negative requests are raised to one thread.
        EXPECT_EQ(yd_cap_threads(0), 1);
        EXPECT_EQ(yd_cap_threads(-4), 1);
        // Without this, tests that run later in the process would stay pinned to k cores.
        ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    }
}

}  // namespace
