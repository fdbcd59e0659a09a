#pragma once
// Speech-token decoder: 16 codebooks of speech codes per frame -> 1920 samples per frame at 24 kHz.
// Quantizer, causal pre-convolution, causal transformer, two upsampling ConvNeXt blocks and a
// Snake/BigVGAN vocoder, all causal, so that a prefix of frames decodes to a prefix of samples.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ggml.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "yd_mapped_file.h"

namespace ydrela {
namespace tts {

// Stabiliser of the Snake denominator: inv_b = 1 / (exp(beta) + SNAKE_EPS).
constexpr float SNAKE_EPS = 1e-9f;

struct DecoderConfig {
    int latent_dim = 0;
    int codebook_dim = 0;
    int codebook_size = 0;
    int decoder_dim = 0;
    int hidden_size = 0;
    int intermediate_size = 0;
    int num_attention_heads = 0;
    int head_dim = 0;
    int num_hidden_layers = 0;
    int num_quantizers = 0;
    std::vector<int> upsample_rates;
    std::vector<int> upsampling_ratios;
    float layer_scale_initial = 0.0f;
    float rope_theta = 0.0f;
    float rms_norm_eps = 0.0f;
    int total_upsample = 0;
};

// A stream's keys and values of the transformer, per layer, for the frames decoded so far:
// k and v [head_dim, heads, n], as their projections give them.
struct DecoderKvCache {
    int n = 0;
    std::vector<std::vector<float>> k, v;
};

// A stream's left context of the upsampling or vocoder stage: for each of the stage's causal
// layers in graph order, the last input frames that layer needs again at the next call.
struct StageCarry {
    std::vector<std::vector<float>> tails;
};

// Working record of load_with_backends: one Snake activation found in the weights.
struct SnakePair {
    std::string prefix;
    ggml_tensor* alpha = nullptr;
    ggml_tensor* beta = nullptr;
};

class Decoder {
public:
    DecoderConfig cfg;
    std::unordered_map<std::string, ggml_tensor*> tensors;  // borrowed: ctx_w / buf_w own them
    ggml_context* ctx_w = nullptr;
    ggml_context* ctx_g = nullptr;
    gguf_context* gguf = nullptr;
    ggml_backend_buffer_t buf_w = nullptr;
    YdMapping map_w;  // the GGUF, when buf_w is a CPU buffer over its weights where they lie
    std::vector<ggml_backend_t> backends;
    ggml_backend_sched_t sched = nullptr;
    bool owns_backends = false;
    ggml_context* ctx_const = nullptr;
    void* ctx_const_mem = nullptr;  // ctx_const's memory, freed with it
    ggml_backend_buffer_t buf_const = nullptr;
    std::unordered_map<std::string, std::pair<ggml_tensor*, ggml_tensor*>> snake_consts;  // a_eff, inv_b
    // When buf_w is device memory the CPU cannot read: a host copy of the weights of stages 1-4
    // (everything but the vocoder's "decoder." weights), which always compute on the CPU.
    ggml_context* ctx_host = nullptr;
    void* ctx_host_mem = nullptr;  // ctx_host's memory, freed with it
    ggml_backend_buffer_t buf_host = nullptr;
    std::unordered_map<std::string, ggml_tensor*> host_tensors;
    // The transposed convolutions' weights rearranged at load in F32, by weight name: the upsampling
    // stage's as [Cin, K*Cout] for its fused matrix products, the vocoder's in the panels of its
    // convolution node (voc_conv.h); a weight missing here is rearranged inside each graph.
    ggml_context* ctx_convtr = nullptr;
    void* ctx_convtr_mem = nullptr;  // ctx_convtr's memory, freed with it
    ggml_backend_buffer_t buf_convtr = nullptr;
    std::unordered_map<std::string, ggml_tensor*> convtr_wp;

    ~Decoder();

    bool load(const std::string& path);
    bool load_with_buft(const std::string& path, ggml_backend_buffer_type_t buft);
    bool load_with_backends(const std::string& path, const std::vector<ggml_backend_t>& devs);
    void unload();

    void compute_graph(ggml_context* ctx, ggml_cgraph* graph, int n_threads);

    // codes: 16 x T, codebook-major (element q*T + t). Returns 1920*T samples clamped to [-1, 1],
    // or an empty vector (with a line on stderr) when the input or the model cannot be decoded.
    // n_threads <= 0: GGML_NUM_THREADS rules for the CPU stages, the scheduler vocoder keeping its
    // back-ends' own settings; else the thread count of every CPU stage, which also becomes the CPU
    // back-ends' count for the scheduler vocoder.
    std::vector<float> forward(const std::vector<int>& codes, int T, int n_threads = 0);
    std::vector<float> test_quantizer(const std::vector<int>& codes, int T);

    void debug_dump(const std::string& name, const std::vector<float>& data);
    void dump_tensor(const std::string& name, ggml_tensor* t);

    // The weights the CPU stages read: the host copy when there is one, else the weights themselves.
    const std::unordered_map<std::string, ggml_tensor*>& cpu_weights() const {
        return host_tensors.empty() ? tensors : host_tensors;
    }
    // The rearranged form of a transposed convolution's weight, or null.
    ggml_tensor* convtr_weight(const std::string& name) const {
        auto it = convtr_wp.find(name);
        return it == convtr_wp.end() ? nullptr : it->second;
    }

private:
    friend class DecoderStream;
    static int thread_count(int n_threads);  // a caller's count, or GGML_NUM_THREADS rules when <= 0
    bool mirror_cpu_stage_weights();
    void rearrange_convtr_weights();
    bool check_model(std::string* err) const;
    bool check_codes(const std::vector<int>& codes, int T) const;
    std::vector<float> run_stages(const std::vector<int>& codes, int T, int n_threads_asked);
    // The CPU stages take their thread count resolved, the scheduler vocoder the caller's. With `kv`, the transformer's frames
    // follow the kv->n frames held there, and their keys and values are added to it; with `carry`,
    // the upsampling's or vocoder's frames follow those of the previous call, whose left context the
    // carry holds.
    std::vector<float> stage_quantizer(const std::vector<int>& codes, int T, int n_threads);
    std::vector<float> stage_pre_conv(const std::vector<float>& h1, int T, int n_threads);
    std::vector<float> stage_pre_transformer(const std::vector<float>& h2, int T, int n_threads,
                                             DecoderKvCache* kv = nullptr);
    std::vector<float> stage_upsample(const std::vector<float>& h3, int T, int n_threads, StageCarry* carry = nullptr);
    std::vector<float> stage_bigvgan(const std::vector<float>& h4, int Tin, int n_threads, StageCarry* carry = nullptr);
    std::vector<float> stage_bigvgan_sched(const std::vector<float>& h4, int Tin, int n_threads_asked,
                                           StageCarry* carry = nullptr);
};

// The vocoder runs its element-wise steps as fused CPU kernels whenever it computes on the CPU only;
// off, it builds the plain ggml operations any back-end can take (same arithmetic). On by default;
// tests switch it to compare both forms.
void decoder_use_fused_kernels(bool on);

}  // namespace tts
}  // namespace ydrela
