// Synthesis engine: one TtsEngine record per loaded model directory; each request turns one
// UTF-8 text into one 24 kHz PCM16 WAV file through the talker (llama.cpp), the code predictor,
// the samplers, end-of-speech control and the speech-token decoder.
#pragma once

#include <cstdint>
#include <vector>

#include "cp_inference.h"
#include "decoder.h"
#include "text_projection.h"
#include "yd_mapped_file.h"
#include "ydrela_text_tokenizer.h"

struct llama_model;
struct llama_context;
struct SpeakerEncoder;

// Borrowed for the duration of tts_engine_load only.
struct TtsEngineLoadCfg {
    const char* talker_gguf = nullptr;           // required
    const char* vocab_gguf = nullptr;            // null or empty: no tokenizer, requests give -2
    const char* dump_dir = nullptr;              // model directory, required
    bool use_htp = false;                        // talker on "HTP0" when the device exists
    int32_t n_threads = 4;                       // talker context and code predictor
    bool cp_cache = false;                       // cp_predict_cached instead of cp_predict
    const char* speaker_encoder_gguf = nullptr;  // the encoder loads only when both are set
    const char* mel_basis_path = nullptr;
};

struct TtsEngine {
    // manifest_text.txt
    int32_t text_vocab_size = 151936;
    int32_t text_hidden_size = 2048;
    int32_t hidden_size = 1024;
    int32_t tts_bos_token_id = 151672;
    int32_t tts_eos_token_id = 151673;
    int32_t tts_pad_token_id = 151671;
    int32_t codec_bos_id = 2149;
    int32_t codec_eos_id = 2150;
    int32_t codec_pad_id = 2148;
    int32_t codec_think_id = 2154;
    int32_t codec_think_bos_id = 2156;
    int32_t codec_think_eos_id = 2157;
    int32_t codec_language_french = 2061;

    // Mapped from the model directory's files: a request reads a few rows of the text table (1.2 GB
    // at full size), which stays file pages the system may drop and read again.
    YdF32Table text_embed;                // [text_vocab_size][text_hidden_size]
    YdF32Table tp_fc1_w;                  // [text_hidden_size][text_hidden_size]
    YdF32Table tp_fc1_b;                  // [text_hidden_size] or empty
    YdF32Table tp_fc2_w;                  // [hidden_size][text_hidden_size]
    YdF32Table tp_fc2_b;                  // [hidden_size] or empty
    YdF32Table talker_tok_embd;           // [3072][hidden_size]
    YdF32Table default_xvector;           // [hidden_size]
    std::vector<float> tts_special_proj;  // [3][hidden_size]: projected bos, eos, pad
    std::vector<float> codec_prefix;      // [7][hidden_size]: think, think bos, language, think eos, voice, pad, bos
    std::vector<float> role_prefix_proj;  // [3][hidden_size]: projected "<|im_start|>assistant\n"
    std::vector<float> codec_pad_embd;    // [hidden_size]

    llama_model* talker_model = nullptr;
    llama_context* talker_ctx = nullptr;
    int32_t talker_n_embd = 0;
    int32_t talker_n_vocab = 0;
    int32_t npe = 1;  // positions per embedding row: 4 for multi-axis rotary talkers
    int32_t n_threads = 4;

    ydrela::tts::CPState cp;
    ydrela::tts::Decoder decoder;
    ydrela::tts::YdTextTokenizer tok;
    bool tok_loaded = false;
    bool cp_cache = false;
    SpeakerEncoder* spk_enc = nullptr;
};

// Borrowed for the call.
struct TtsSynthesizeCfg {
    const char* text = nullptr;
    const char* out_wav = nullptr;
    int32_t max_frames = 0;
    int32_t seed = 0;                          // talker seed; the code predictor gets seed + 1
    const float* xvector_override = nullptr;   // this request's voice, used when of hidden_size floats
    int32_t xvector_len = 0;
    float cp_temperature = 0.0f;
    int32_t cp_top_k = 1;
    float cp_top_p = 1.0f;
    float cp_repetition_penalty = 1.0f;
    float talker_temperature = 0.0f;
    int32_t talker_top_k = 1;
    float talker_top_p = 1.0f;
    float talker_repetition_penalty = 1.0f;
};

struct TtsSynthesizeResult {
    int32_t status = 0;  // 0, or one of the negative codes below
    int32_t n_frames = 0;
    double audio_s = 0;
    double total_s = 0;
    double prefill_s = 0;
    double talker_s = 0;
    double cp_s = 0;
    double decoder_s = 0;
    double ttfb_s = 0;
    int32_t n_chunks = 0;
};

// Status codes of TtsSynthesizeResult::status.
enum : int32_t {
    TTS_OK = 0,
    TTS_ERR_ARGS = -1,
    TTS_ERR_NO_TOKENIZER = -2,
    TTS_ERR_PROMPT = -3,        // fewer than 8 prompt tokens, or an id outside the text table
    TTS_ERR_PREFILL = -4,
    TTS_ERR_FRAME_DECODE = -5,  // the loop stopped early; the frames so far are still written
    TTS_ERR_WAV = -6,
    TTS_ERR_SUBPROC_CODES = -7,
    TTS_ERR_SUBPROC_FORK = -8,
    TTS_ERR_SUBPROC_EXIT = -9,
    TTS_ERR_SUBPROC_RENAME = -10,
    TTS_ERR_DECODE = -11,       // the decoder returned fewer samples than the frames need
    TTS_ERR_CP = -12,           // the code predictor could not predict a frame
};

TtsEngine* tts_engine_load(const TtsEngineLoadCfg& cfg);
void tts_engine_free(TtsEngine* engine);
TtsSynthesizeResult tts_engine_synthesize(TtsEngine* engine, const TtsSynthesizeCfg& cfg);

// The engine's speaker encoder; empty vector on failure or when the engine has none.
std::vector<float> tts_engine_encode_speaker_wav(TtsEngine* engine, const char* path);
std::vector<float> tts_engine_encode_speaker_waveform(TtsEngine* engine, const float* samples, int32_t n);

// End-of-speech state of one request (set up after the prefill logits).
struct TtsEosState {
    bool boost = true;            // YDTTS_EOS_BOOST, on when unset
    bool natural = false;         // YDTTS_EOS_NATURAL, off when unset
    int32_t natural_threshold = 0;
    int32_t hard_threshold = 0;
    int32_t armed = 0;            // 0: not armed; then 1, 2, ... boosts of 4 x armed
    int32_t streak = 0;           // consecutive calls with eos among the 300 best
    int32_t eos = 2150;
    std::vector<uint8_t> seen;    // codebook-0 tokens used in a frame of this request
};

// Reads the two switches and sets the thresholds from the request's text token count.
void tts_eos_init(TtsEosState& st, int32_t eos_id, int32_t n_vocab, int32_t n_text);

// Masks the special ids, penalises the seen tokens and boosts eos once armed, in place; true when
// eos is the first maximum of the adjusted logits (never when the boost is switched off).
bool adjust_cb0_logits(TtsEosState& st, float* logits, int32_t n, int32_t step);

// The L = tokens + 3 prefill rows of a prompt (3 template ids, the text ids, 5 template ids), each
// hidden_size floats; false when the prompt has fewer than 8 ids or a text id outside the table.
bool tts_engine_prefill_rows(const TtsEngine& engine, const std::vector<int32_t>& tokens,
                             std::vector<float>& rows);
