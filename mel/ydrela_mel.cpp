#include "ydrela_mel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

// The arithmetic below is part of the contract: the speaker encoder and Whisper were fed
// features computed exactly this way, so every reduction keeps its order and precision
// (single precision unless stated; the build never contracts multiply-adds).

namespace ydrela_mel {

namespace {

constexpr float kTwoPi = 6.2831855f;  // 2*pi rounded to single precision

bool is_pow2(int n) { return n > 0 && (n & (n - 1)) == 0; }

std::vector<float> hann(int win_length, bool periodic) {
    std::vector<float> w((size_t)win_length);
    const float d = periodic ? (float)win_length : (float)(win_length - 1);
    for (int i = 0; i < win_length; ++i) w[i] = (1.0f - std::cos(((float)i * kTwoPi) / d)) * 0.5f;
    return w;
}

// In-place radix-2 FFT of one frame; the twiddle advances by recurrence and restarts per block.
void fft_radix2(float* re, float* im, int n) {
    for (int i = 1, j = 0; i < n; ++i) {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1) j &= ~bit;
        j |= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (int len = 2; len <= n; len <<= 1) {
        const double ang = -2.0 * M_PI / (double)len;
        const float c = (float)std::cos(ang), s = (float)std::sin(ang);
        const int half = len >> 1;
        for (int b = 0; b < n; b += len) {
            float wr = 1.0f, wi = 0.0f;
            for (int k = 0; k < half; ++k) {
                const int u = b + k, v = b + k + half;
                const float vr = re[v] * wr - im[v] * wi;
                const float vi = re[v] * wi + im[v] * wr;
                re[v] = re[u] - vr;
                im[v] = im[u] - vi;
                re[u] = re[u] + vr;
                im[u] = im[u] + vi;
                const float nwr = wr * c - wi * s;
                const float nwi = wr * s + wi * c;
                wr = nwr;
                wi = nwi;
            }
        }
    }
}

// Power spectrum S[k * F + t] by the radix-2 path.
void spectrum_radix2(const std::vector<float>& y, const std::vector<float>& w, const MelConfig& cfg, int F,
                     std::vector<float>& S) {
    const int n = cfg.n_fft, bins = n / 2 + 1;
    std::vector<float> re((size_t)n), im((size_t)n);
    for (int t = 0; t < F; ++t) {
        const float* x = y.data() + (size_t)t * cfg.hop_length;
        for (int i = 0; i < n; ++i) {
            re[i] = i < cfg.win_length ? x[i] * w[i] : 0.0f;
            im[i] = 0.0f;
        }
        fft_radix2(re.data(), im.data(), n);
        for (int k = 0; k < bins; ++k) S[(size_t)k * F + t] = re[k] * re[k] + im[k] * im[k];
    }
}

// Power spectrum by the exact DFT. The angle tables are built in single precision, unreduced,
// exactly as the features were trained with. They are stored n-major with the bins padded to
// whole vectors, so a block of bins of a few frames can keep its sums in registers for the whole
// sequential walk over n: each sum still adds its terms in increasing n.
// Sixteen lanes of single precision; the compiler maps it onto the target's vector registers
// (one AVX-512 register, two AVX registers, four NEON registers).
typedef float v16f __attribute__((vector_size(64)));

inline v16f load16(const float* p) {
    v16f v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void spectrum_dft(const std::vector<float>& y, const std::vector<float>& w, const MelConfig& cfg, int F,
                  std::vector<float>& S) {
    constexpr int kLanes = 16, kFrames = 8;
    const int n = cfg.n_fft, bins = n / 2 + 1;
    const int stride = (bins + kLanes - 1) / kLanes * kLanes;
    std::vector<float> C((size_t)n * stride, 0.0f), Sn((size_t)n * stride, 0.0f);
    const float nf = (float)n;
    for (int k = 0; k < bins; ++k) {
        const float kc = (float)k * -kTwoPi;
        for (int i = 0; i < n; ++i) {
            const float theta = ((float)i * kc) / nf;
            C[(size_t)i * stride + k] = std::cos(theta);
            Sn[(size_t)i * stride + k] = std::sin(theta);
        }
    }
    std::vector<float> f((size_t)kFrames * n, 0.0f);
    for (int t0 = 0; t0 < F; t0 += kFrames) {
        const int nb = std::min(kFrames, F - t0);
        for (int b = 0; b < kFrames; ++b) {
            float* fb = f.data() + (size_t)b * n;
            if (b >= nb) {
                std::fill(fb, fb + n, 0.0f);
                continue;
            }
            const float* x = y.data() + (size_t)(t0 + b) * cfg.hop_length;
            for (int i = 0; i < n; ++i) fb[i] = x[i] * w[i];
        }
        for (int k0 = 0; k0 < stride; k0 += kLanes) {
            v16f re[kFrames] = {}, im[kFrames] = {};
            for (int i = 0; i < n; ++i) {
                const float* c = C.data() + (size_t)i * stride + k0;
                const float* s = Sn.data() + (size_t)i * stride + k0;
                const v16f cv = load16(c), sv = load16(s);
                for (int b = 0; b < kFrames; ++b) {
                    const float fi = f[(size_t)b * n + i];
                    re[b] += fi * cv;
                    im[b] += fi * sv;
                }
            }
            for (int b = 0; b < nb; ++b)
                for (int j = 0; j < kLanes && k0 + j < bins; ++j) {
                    const float r = re[b][j], m = im[b][j];
                    S[(size_t)(k0 + j) * F + t0 + b] = r * r + m * m;
                }
        }
    }
}

bool config_ok(const MelConfig& cfg, int p) {
    if (cfg.n_fft < 1 || cfg.hop_length < 1 || cfg.n_mels < 1 || cfg.win_length < 1) return false;
    if (cfg.win_length > cfg.n_fft) return false;
    if (!is_pow2(cfg.n_fft) && cfg.win_length != cfg.n_fft) return false;
    if (cfg.periodic_window == 0 && cfg.win_length < 2) return false;
    if (cfg.n_frames >= 1 && cfg.n_fft - cfg.hop_length > 2 * p) return false;
    return true;
}

}  // namespace

MelConfig config_qwen3_tts_speaker() {
    return MelConfig{24000, 1024, 256, 1024, 128, 384, 0, 1e-5f, 0, 0, 0};
}

MelConfig config_whisper() {
    return MelConfig{16000, 400, 160, 400, 80, 200, 3000, 1e-10f, 1, 1, 1};
}

bool load_mel_basis(const char* path, const MelConfig& cfg, std::vector<float>& out) {
    const int bins = cfg.n_fft / 2 + 1;
    const size_t expected = (size_t)((int64_t)cfg.n_mels * bins);
    FILE* f = std::fopen(path, "rb");
    if (!f || std::fseek(f, 0, SEEK_END) != 0) {
        if (f) std::fclose(f);
        std::fprintf(stderr, "ydrela_mel::load_mel_basis: open %s FAIL\n", path);
        return false;
    }
    const long size = std::ftell(f);
    const size_t count = size > 0 ? (size_t)size / 4 : 0;
    if (count != expected) {
        std::fprintf(stderr, "ydrela_mel::load_mel_basis: %s contient %zu f32, attendu %zu (=%d mels x %d bins)\n",
                     path, count, expected, cfg.n_mels, bins);
        std::fclose(f);
        return false;
    }
    std::rewind(f);
    std::vector<float> buf(expected, 0.0f);
    const bool ok = std::fread(buf.data(), 4, expected, f) == expected;
    std::fclose(f);
    if (ok) out.swap(buf);
    return ok;
}

std::vector<float> compute(const std::vector<float>& wave, const std::vector<float>& basis, const MelConfig& cfg,
                           int& n_frames_out) {
    n_frames_out = 0;
    const int p = cfg.pad >= 0 ? cfg.pad : (cfg.n_fft - cfg.hop_length) / 2;
    if (!config_ok(cfg, p)) {
        std::fprintf(stderr, "ydrela_mel::compute: configuration invalide\n");
        return {};
    }
    const int bins = cfg.n_fft / 2 + 1;
    if (basis.size() < (size_t)cfg.n_mels * (size_t)bins) {
        std::fprintf(stderr, "ydrela_mel::compute: filterbank trop petit (%zu < %zu)\n", basis.size(),
                     (size_t)cfg.n_mels * (size_t)bins);
        return {};
    }

    std::vector<float> fixed;
    const std::vector<float>* x = &wave;
    if (cfg.n_frames >= 1) {
        fixed.assign((size_t)cfg.hop_length * (size_t)cfg.n_frames, 0.0f);
        std::copy(wave.begin(), wave.begin() + (long)std::min(wave.size(), fixed.size()), fixed.begin());
        x = &fixed;
    }
    if (x->size() > (size_t)(INT32_MAX / 2) - (size_t)p) {
        std::fprintf(stderr, "ydrela_mel::compute: wav trop long (%zu)\n", x->size());
        return {};
    }
    const int L = (int)x->size();
    const int Lp = L + 2 * p;
    if (Lp < cfg.n_fft) {
        std::fprintf(stderr, "ydrela_mel::compute: wav trop court (%d < %d)\n", Lp, cfg.n_fft);
        return {};
    }
    if (p >= 1 && L <= p) {
        std::fprintf(stderr, "ydrela_mel::compute: wav trop court pour le padding (%d <= %d)\n", L, p);
        return {};
    }

    // Reflect padding without repeating the edge sample.
    std::vector<float> y((size_t)Lp);
    const float* xs = x->data();
    for (int i = 0; i < p; ++i) y[i] = xs[p - i];
    std::copy(xs, xs + L, y.begin() + p);
    for (int k = 0; k < p; ++k) y[(size_t)p + L + k] = xs[L - 2 - k];

    const std::vector<float> w = hann(cfg.win_length, cfg.periodic_window != 0);
    const int F = cfg.n_frames >= 1 ? cfg.n_frames : (Lp - cfg.n_fft) / cfg.hop_length + 1;

    std::vector<float> S((size_t)bins * F);
    if (is_pow2(cfg.n_fft))
        spectrum_radix2(y, w, cfg, F, S);
    else
        spectrum_dft(y, w, cfg, F, S);

    const bool power = cfg.power_log10 != 0;
    if (!power)
        for (float& v : S) v = std::sqrt(v + 1e-9f);

    // Projection: each mel value sums its bins in increasing k; looping k outermost keeps that
    // order per value while vectorising over frames.
    std::vector<float> mel((size_t)cfg.n_mels * F, 0.0f);
    for (int m = 0; m < cfg.n_mels; ++m) {
        float* row = mel.data() + (size_t)m * F;
        const float* bm = basis.data() + (size_t)m * bins;
        for (int k = 0; k < bins; ++k) {
            const float b = bm[k];
            const float* sk = S.data() + (size_t)k * F;
            for (int t = 0; t < F; ++t) row[t] += b * sk[t];
        }
    }
    for (float& v : mel) {
        if (v < cfg.mel_floor) v = cfg.mel_floor;
        v = power ? std::log10(v) : std::log(v);
    }

    if (cfg.whisper_norm == 1) {
        float mx = -INFINITY;
        for (float v : mel) mx = std::max(mx, v);
        const float lo = mx - 8.0f;
        for (float& v : mel) v = (std::max(v, lo) + 4.0f) * 0.25f;
    }
    n_frames_out = F;
    return mel;
}

}  // namespace ydrela_mel
