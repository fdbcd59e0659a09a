// C interface of the outside CosyVoice speech-synthesis library, as the bridge uses it.
// The real library is absent on this machine: platform/cosyvoice builds a stand-in behind it.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cosyvoice_model cosyvoice_model;
typedef struct cosyvoice_prompt_speech cosyvoice_prompt_speech;
typedef struct cosyvoice_prompt cosyvoice_prompt;
typedef struct cosyvoice_tts_context cosyvoice_tts_context;

// Load settings; callers fill it with cosyvoice_init_default_context_params.
typedef struct cosyvoice_context_params {
    int32_t n_threads;
    bool use_mmap;
} cosyvoice_context_params;

// One synthesis result. The samples belong to the synthesis context that produced them
// and stay valid until its next synthesis or its release.
typedef struct cosyvoice_tts_output {
    float* samples;
    int32_t n_samples;
} cosyvoice_tts_output;

// NULL path: the built-in backends.
bool cosyvoice_init_backend_from_path(const char* path);
void cosyvoice_init_default_context_params(cosyvoice_context_params* params);
cosyvoice_model* cosyvoice_load_from_file_with_params(const char* path, const cosyvoice_context_params* params);
void cosyvoice_free(cosyvoice_model* model);

cosyvoice_prompt_speech* cosyvoice_prompt_speech_load_from_file(const char* path);
void cosyvoice_prompt_speech_free(cosyvoice_prompt_speech* speech);

cosyvoice_prompt* cosyvoice_prompt_init_from_prompt_speech(cosyvoice_model* model, cosyvoice_prompt_speech* speech);
void cosyvoice_prompt_free(cosyvoice_prompt* prompt);

cosyvoice_tts_context* cosyvoice_tts_context_new(cosyvoice_model* model, cosyvoice_prompt* prompt);
void cosyvoice_tts_context_free(cosyvoice_tts_context* ctx);
void cosyvoice_tts_context_set_text_normalization_enabled(cosyvoice_tts_context* ctx, bool enabled);
void cosyvoice_tts_context_set_split_text_enabled(cosyvoice_tts_context* ctx, bool enabled);

// UTF-8 text in the context's voice; speed scales the speaking rate (1 = normal).
bool cosyvoice_tts_zero_shot(cosyvoice_tts_context* ctx, const char* text, cosyvoice_tts_output* output, float speed);

#ifdef __cplusplus
}
#endif
