#pragma once
// Whisper recognition on ONNX Runtime (encoder once, greedy decoder with fixed 199-slot
// self-attention caches) and the RMS voice-activity detector.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <onnxruntime_cxx_api.h>

// ---- engine -----------------------------------------------------------------------------

struct SttEngineLoadCfg {
    const char* model_dir = nullptr;  // borrowed, read only during the load
    bool use_htp = false;             // append the QNN execution provider to both sessions
    int32_t n_threads = 0;            // intra-op threads; the load keeps 1 .. the process's cores, or 0 (ONNX Runtime's own)
    int32_t max_tokens = 200;         // kept in the record; decoding is bounded by 199 steps
};

struct SttEngine {
    SttEngineLoadCfg cfg;
    std::vector<float> mel_basis;  // 80 x 201, mel-major
    std::unique_ptr<Ort::Env> env;
    std::unique_ptr<Ort::SessionOptions> enc_opts;
    std::unique_ptr<Ort::SessionOptions> dec_opts;
    std::unique_ptr<Ort::Session> encoder;
    std::unique_ptr<Ort::Session> decoder;
    std::unique_ptr<Ort::MemoryInfo> mem_info;
    std::unique_ptr<Ort::AllocatorWithDefaultOptions> allocator;
    int32_t n_layers = 0;
    int32_t n_heads = 0;
    std::vector<std::string> enc_in_names;
    std::vector<const char*> enc_in_ptrs;
    std::vector<std::string> enc_out_names;
    std::vector<const char*> enc_out_ptrs;
    std::vector<std::string> dec_in_names;
    std::vector<const char*> dec_in_ptrs;
    std::vector<std::string> dec_out_names;
    std::vector<const char*> dec_out_ptrs;
    std::unordered_map<int32_t, std::string> vocab;         // token id -> byte-level text
    std::unordered_map<int32_t, int32_t> byte_decoder;      // code point -> byte
    bool ready = false;
};

// The four YDSTT_QNN_* switches, read at every load.
struct SttQnnSwitches {
    bool burst = true;   // htp_performance_mode = burst
    bool fp16 = true;    // enable_htp_fp16_precision = 1
    bool arch = true;    // htp_arch = 79
    bool optall = true;  // graph optimisation level "all"
};

// Fills one session's options (QNN provider when use_htp, threads, optimisation level, no memory
// pattern). Lets ONNX Runtime's exceptions through: the load catches them.
void configure_session(const SttEngineLoadCfg& cfg, const SttQnnSwitches& sw, Ort::SessionOptions& opts);
// Appends a session's input names then pointers, output names then pointers, in model order.
void cache_io_names(Ort::Session& s, std::vector<std::string>& in_names, std::vector<const char*>& in_ptrs,
                    std::vector<std::string>& out_names, std::vector<const char*>& out_ptrs);

// Ready engine or null (message on stderr). Never throws.
SttEngine* stt_engine_load(const SttEngineLoadCfg& cfg);
// Null is allowed.
void stt_engine_free(SttEngine* engine);

struct SttTranscribeCfg {
    const int16_t* pcm = nullptr;  // borrowed mono samples
    int32_t n_samples = 0;
    int32_t sample_rate = 16000;
    const char* language = nullptr;  // "en", "fr", ... or "auto"; null/empty/unlisted: French
    bool force_transcribe = false;   // a predicted translate token becomes transcribe
    bool spare_flag = false;
};

struct SttTranscribeEntry {
    int64_t value = 0;
    std::string text;
};

struct SttTranscribeResult {
    int32_t code = 0;  // 0 success; see the codes below
    std::string text;
    std::vector<SttTranscribeEntry> entries;  // always empty
    std::string language;
    int32_t mel_ms = 0;
    int32_t enc_ms = 0;
    int32_t dec_ms = 0;
    int32_t total_ms = 0;
    float rtf = 0.0f;
    int32_t n_tokens = 0;
};

// Result codes of stt_engine_transcribe.
enum : int32_t {
    STT_OK = 0,
    STT_ERR_ARGS = -1,         // null/unready engine, no samples
    STT_ERR_MEL = -3,          // log-mel failed
    STT_ERR_ENCODER = -4,      // encoder run threw
    STT_ERR_DEC_INPUT = -5,    // unknown decoder input name
    STT_ERR_DEC_RUN = -6,      // a decoder run threw
    STT_ERR_NO_LOGITS = -7,    // no "logits" decoder output
    STT_ERR_ORT = -8,          // ONNX Runtime failed outside the two runs
    STT_ERR_CACHE = -9,        // cache names, layers or shapes do not fit the engine
    STT_ERR_RATE = -10,        // sample rate other than 16000
};

SttTranscribeResult stt_engine_transcribe(SttEngine* engine, const SttTranscribeCfg& cfg);

// The system's own half-precision conversions (bit patterns, round half away from zero).
uint16_t float_to_half(float x);
float half_to_float(uint16_t h);

// ---- readers of the model directory -------------------------------------------------------

// Adds the pairs of a JSON object "text": id to vocab; adds nothing when the file cannot be read
// or when one id does not fit in int32 (the whole file is then refused).
void load_vocab_json(const std::string& path, std::unordered_map<int32_t, std::string>& vocab);
// Inverse of the GPT-2 byte-level alphabet: code point -> byte, 256 entries.
std::unordered_map<int32_t, int32_t> make_byte_decoder();
// Every number of the file in order; empty when the file cannot be opened.
std::vector<float> load_mel_filters_json(const std::string& path);

// Byte-level detokenisation of kept ids (special-form and unknown ids add nothing).
std::string stt_detokenize(const std::unordered_map<int32_t, std::string>& vocab,
                           const std::unordered_map<int32_t, int32_t>& byte_decoder,
                           const std::vector<int32_t>& ids);

// ---- voice-activity detector --------------------------------------------------------------

struct SttVadState {
    int32_t sample_rate = 0;
    int32_t frame_len = 0;
    int32_t threshold = 0;
    int32_t min_speech_frames = 0;
    int32_t hangover_frames = 0;
    int32_t speech_run = 0;
    int32_t silence_run = 0;
    bool in_speech = false;
    bool end_of_speech = false;
};

SttVadState* stt_vad_new(int sample_rate, int frame_len, int threshold, int min_speech_frames,
                         int hangover_frames);
bool stt_vad_push(SttVadState* st, const int16_t* pcm, int n);
void stt_vad_reset(SttVadState* st);
void stt_vad_free(SttVadState* st);
bool stt_vad_is_speech(const SttVadState* st);
bool stt_vad_is_end_of_speech(const SttVadState* st);
