// Observation and fault controls of the CosyVoice stand-in, for tests only: what the library
// was asked, which objects are alive, and one-shot failures of chosen calls.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Forgets the call log, the observations and pending faults; live counts stay (they are facts).
void cosyvoice_standin_reset(void);

// Calls since the last reset, ";"-separated, e.g. "init_backend(null);default_params;load(/m,defaults)".
// Copies at most cap-1 bytes plus a NUL into buf; returns the full length.
size_t cosyvoice_standin_log(char* buf, size_t cap);

// Live objects of one kind: "model", "prompt_speech", "prompt", "tts_context", or "all"; -1 for other kinds.
int cosyvoice_standin_live(const char* kind);

// Value of a CV_ switch when the backend was last initialised since the reset; false when it was unset
// then, when no initialisation happened, or for a name the library does not read.
bool cosyvoice_standin_switch_at_init(const char* name, char* buf, size_t cap);

// Speed received by the last synthesis since the reset; NaN when none.
float cosyvoice_standin_last_speed(void);

// Makes the next call of the named library function fail; false for an unknown name.
// "cosyvoice_tts_zero_shot" returns false; its variants ":null", ":empty" and ":negative" report success
// with, respectively, no sample pointer, zero samples, and a negative count.
bool cosyvoice_standin_fail_next(const char* call);

#ifdef __cplusplus
}
#endif
