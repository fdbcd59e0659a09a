/*
 * Helpers that get a talker model ready and feed it embedding rows. Fixtures come in first: the
 * directory string is normalised, the manifest fills the sizes, and the raw readers check each
 * array against the element count the caller derives from those sizes. The model is then loaded, a
 * context is made from it, and the positions-per-row figure read from the model goes into each
 * decode call. Manifest and decode problems come back as return values, while a raw array that
 * cannot be used ends the process. The device list handed to llama.cpp is file-level state.
 */
#include "talker_tools.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ggml-backend.h"
#include "llama.h"
#include "yd_batch_fits.h"

// An empty argument becomes "/", so file names can be appended directly to the result.
std::string talker_fixture_dir(const char* arg) {
    std::string d = arg;
    if (d.empty() || d.back() != '/') d += '/';
    return d;
}

bool talker_read_manifest(const std::string& path, bool with_frame_keys, TalkerManifest& m) {
    // Keys absent from the file leave their fields in m as the caller had them, so the struct
    // defaults survive a partial manifest.
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return false;
    struct Key {
        const char* name;
        int* dst;
        bool frame_only;
    } keys[] = {{"T_prefill:", &m.T_prefill, false},    {"N_steps:", &m.N_steps, false},
                {"N_codes:", &m.N_steps, true},         {"n_embd:", &m.n_embd, false},
                {"vocab:", &m.vocab, false},            {"N_codebooks:", &m.N_codebooks, true},
                {"cp_vocab:", &m.cp_vocab, true},       {"codec_eos_token_id:", &m.eos, true}};
    std::string line;
    int ch;
    bool more = true;
    // The flag drops only after the text read before end of file has been parsed, so a last line
    // without a newline still counts.
    while (more) {
        line.clear();
        while ((ch = fgetc(f)) != EOF && ch != '\n') line += (char)ch;
        more = ch != EOF;
        for (const Key& k : keys) {
            if (k.frame_only && !with_frame_keys) continue;
            const size_t n = strlen(k.name);
            // A line shorter than the key compares unequal. For "vocab: 3072" the key is 6
            // characters long and atoi skips the space, giving 3072.
            if (line.compare(0, n, k.name) == 0) {
                *k.dst = atoi(line.c_str() + n);
                break;
            }
        }
    }
    fclose(f);
    return true;
}

namespace {

// Element count of a raw file, or exit 1 when it cannot be opened or has the wrong size.
template <typename T>
std::vector<T> read_raw(const std::string& path, size_t expected, const char* kind) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "open %s\n", path.c_str());
        exit(1);
    }
    fseek(f, 0, SEEK_END);
    const long bytes = ftell(f);
    // A failed ftell (-1) and an empty file both count as 0 elements.
    const size_t count = bytes > 0 ? (size_t)bytes / 4 : 0;
    if (count != expected) {
        fprintf(stderr, "%s: %zu %s, attendu %zu\n", path.c_str(), count, kind, expected);
        fclose(f);
        exit(1);
    }
    fseek(f, 0, SEEK_SET);
    std::vector<T> v(count);
    const size_t got = count ? fread(v.data(), 4, count, f) : 0;
    fclose(f);
    if (got != count) {  // shrank under us: same answer as a wrong size
        fprintf(stderr, "%s: %zu %s, attendu %zu\n", path.c_str(), got, kind, expected);
        exit(1);
    }
    return v;
}

// llama.cpp takes the device list as a null-terminated array, so the second slot stays null.
// Static storage keeps the list valid after talker_load returns.
ggml_backend_dev_t g_devices[2] = {nullptr, nullptr};

}  // namespace

std::vector<float> read_f32(const std::string& path, size_t expected) {
    return read_raw<float>(path, expected, "f32");
}

std::vector<int32_t> read_i32(const std::string& path, size_t expected) {
    return read_raw<int32_t>(path, expected, "i32");
}

llama_model* talker_load(const char* path, bool force_cpu, const char* htp_line, const char* cpu_line) {
    // Set before the back-ends are initialised so that the value is already in place then; the
    // final 1 replaces a value from the caller's environment.
    setenv("GGML_HEXAGON_USE_HMX", "0", 1);
    llama_backend_init();
    llama_model_params mp = llama_model_default_params();
    ggml_backend_dev_t htp = nullptr;
    if (!force_cpu) {
        for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
            ggml_backend_dev_t d = ggml_backend_dev_get(i);
            if (d && strcmp(ggml_backend_dev_name(d), "HTP0") == 0) {
                htp = d;
                break;
            }
        }
    }
    if (htp) {
        g_devices[0] = htp;
        mp.devices = g_devices;
        mp.n_gpu_layers = 99;
        fputs(htp_line, stdout);
    } else {
        mp.n_gpu_layers = 0;
        fputs(cpu_line, stdout);
    }
    llama_model* model = llama_model_load_from_file(path, mp);
    if (!model) printf("model load FAILED\n");
    return model;
}

llama_context* talker_context(llama_model* model, int n_ctx, int n_threads) {
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = (uint32_t)n_ctx;
    cp.n_batch = 1024;
    cp.n_threads = n_threads;
    cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
    cp.embeddings = true;
    return llama_init_from_model(model, cp);
}

int talker_npe(const llama_model* model) {
    // Clearing bit 32 folds 40 (32 + 8) onto 8, so one comparison covers both types.
    return (((int)llama_model_rope_type(model)) & ~32) == 8 ? 4 : 1;
}

int talker_decode_rows(llama_context* ctx, const float* rows, int T, int p0, int npe) {
    if (!yd_batch_fits(ctx, T)) {
        fprintf(stderr, "talker_decode_rows: %d rows do not fit (batch %u, context %u)\n", T, llama_n_batch(ctx),
                llama_n_ctx(ctx));
        return -1;
    }
    std::vector<llama_pos> pos((size_t)T * npe, 0);
    // Positions are stored plane by plane, not row by row, and the fourth plane stays 0. With T=3,
    // p0=10 and npe=4 the array is 10 11 12, 10 11 12, 10 11 12, 0 0 0.
    for (int i = 0; i < T; ++i)
        for (int p = 0; p < npe; ++p) pos[(size_t)p * T + i] = (npe == 4 && p == 3) ? 0 : p0 + i;
    std::vector<int32_t> n_seq(T, 1);
    llama_seq_id seq0 = 0;
    // Each row points at the same seq0, which outlives the decode call below.
    std::vector<llama_seq_id*> seq(T, &seq0);
    std::vector<int8_t> out(T, 0);
    // The single output row is the one callers fetch with index -1.
    out[T - 1] = 1;
    llama_batch b{};
    b.n_tokens = T;
    b.token = nullptr;
    b.embd = const_cast<float*>(rows);
    b.pos = pos.data();
    b.n_seq_id = n_seq.data();
    b.seq_id = seq.data();
    b.logits = out.data();
    return llama_decode(ctx, b);
}

int talker_argmax(const float* x, int n) {
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (x[i] > x[best]) best = i;
    return best;
}

void talker_rmse_cos(const float* a, const float* b, int n, double& rmse, double& cos) {
    double d2 = 0, ab = 0, aa = 0, bb = 0;
    for (int i = 0; i < n; ++i) {
        const double d = (double)a[i] - (double)b[i];
        d2 += d * d;
        ab += (double)a[i] * b[i];
        aa += (double)a[i] * a[i];
        bb += (double)b[i] * b[i];
    }
    rmse = sqrt(d2 / n);
    // The tiny term keeps the divisor above zero, so an all-zero vector gives cosine 0 instead of
    // NaN. For a={1,0} and b={0,1}, rmse is 1 and cosine 0.
    cos = ab / (sqrt(aa) * sqrt(bb) + 1e-30);
}
