// Stand-in for the outside CosyVoice library: no speech model, but the same objects, the same
// failures and deterministic output, with every call recorded so that tests can see what the
// bridge asked for.
//
// Output: 1200 samples per code point of text at speed 1, count = floor(points * 1200 / speed);
// sample i = ((i * 37 + h) mod 1001 - 500) / 100, h = (sum of the text's bytes + reference frames) mod 1001.
// The values run from -5 to 5 on purpose, so any scaling or clamping on the way out shows.
#include "cosyvoice.h"
#include "cosyvoice_standin.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Runs the CosyVoice C interface on a single process-wide record guarded by one mutex. Each
// library call takes the lock, appends an entry to the log, and then does its work; the calls that
// can be told to fail also consult a set of armed faults. Data moves from a WAV file to a speech
// object, then to a prompt and a context that carry just its frame count, and finally into the
// samples a synthesis computes from that count and the text. The cosyvoice_standin_ functions at
// the end read the record, clear part of it or arm faults, and log nothing themselves.
struct cosyvoice_model {
    std::string path;
};

struct cosyvoice_prompt_speech {
    std::vector<float> samples;  // first channel, in [-1, 1)
    int sample_rate = 0;
};

// Holds a count and no pointer, so the speech object and the model can be released once the prompt
// exists.
struct cosyvoice_prompt {
    int64_t ref_frames = 0;
};

// The frame count is copied from the prompt, so a context does not depend on the prompt staying
// alive.
struct cosyvoice_tts_context {
    int64_t ref_frames = 0;
    int normalization = -1;  // -1: never set
    int split_text = -1;
    std::vector<float> out;  // owned here; handed out by cosyvoice_tts_zero_shot
};

namespace {

const char* const k_switches[] = {"CV_REFLOW", "CV_NFE", "CV_STREAM", "CV_STREAM_CACHE", "CV_PROMPT_DET"};
// The three names with a colon suffix let the synthesis return true and spoil its output instead;
// the others make the named call fail.
const char* const k_faultable[] = {
    "cosyvoice_init_backend_from_path",        "cosyvoice_load_from_file_with_params",
    "cosyvoice_prompt_speech_load_from_file",  "cosyvoice_prompt_init_from_prompt_speech",
    "cosyvoice_tts_context_new",               "cosyvoice_tts_zero_shot",
    "cosyvoice_tts_zero_shot:null",            "cosyvoice_tts_zero_shot:empty",
    "cosyvoice_tts_zero_shot:negative",
};
const int64_t k_samples_per_point = 1200;
// 16777216 samples. At speed 1 that admits 13981 code points (16777200 samples) and refuses 13982.
// It also keeps the count within the int32_t of n_samples.
const int64_t k_max_samples = int64_t(1) << 24;

// mu guards every other field.
struct StandIn {
    std::mutex mu;
    std::string log;
    std::map<std::string, std::string> switches;  // set at the last init only
    // NAN means no synthesis has been requested since start or the last reset.
    float last_speed = NAN;
    // A set, so arming the same fault twice before it fires still gives one failure.
    std::set<std::string> faults;
    int live_model = 0, live_speech = 0, live_prompt = 0, live_ctx = 0;
};

// Built on first use. It takes no lock itself, so callers lock mu before touching the fields.
StandIn& S() {
    static StandIn s;
    return s;
}

// Caller holds the mutex.
void note(const std::string& entry) {
    StandIn& s = S();
    if (!s.log.empty()) s.log += ';';
    s.log += entry;
}

// Erasing is the test: an armed fault fires once and is disarmed by the same call. The caller
// holds the mutex.
bool take_fault(const char* call) {
    return S().faults.erase(call) > 0;
}

std::string str_or_null(const char* p) {
    return p ? std::string(p) : std::string("null");
}

// Little-endian, put together byte by byte so p needs no alignment. Each byte is widened to
// unsigned before its shift, which keeps the top byte out of the sign bit of an int.
uint32_t rd_u32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t rd_u16(const unsigned char* p) {
    return uint16_t(p[0] | p[1] << 8);
}

// Every release: logged (with "(null)" for a null object), then counted down.
template <typename T>
void release(T* obj, const char* what, int StandIn::*live) {
    StandIn& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    note(obj ? std::string(what) : std::string(what) + "(null)");
    // A null release is logged but leaves the counter alone, so it cannot hide a leak or push the
    // count below zero.
    if (!obj) return;
    delete obj;
    --(s.*live);
}

// PCM 16-bit RIFF/WAVE, any channel count; other chunks are skipped. Anything else is refused.
bool read_wav(const char* path, cosyvoice_prompt_speech& out) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    std::vector<unsigned char> buf;
    unsigned char tmp[65536];
    size_t n;
    while ((n = std::fread(tmp, 1, sizeof tmp, f)) > 0) buf.insert(buf.end(), tmp, tmp + n);
    std::fclose(f);
    if (buf.size() < 12 || std::memcmp(buf.data(), "RIFF", 4) != 0 || std::memcmp(buf.data() + 8, "WAVE", 4) != 0)
        return false;
    int channels = 0, bits = 0, format = 0, rate = 0;
    bool have_fmt = false;
    size_t pos = 12;
    // pos never exceeds buf.size() here, so the unsigned subtraction cannot wrap.
    while (buf.size() - pos >= 8) {
        const unsigned char* h = buf.data() + pos;
        const uint64_t size = rd_u32(h + 4);
        pos += 8;
        // A chunk that claims more bytes than remain refuses the whole file, even when it is the
        // data chunk.
        if (size > buf.size() - pos) return false;
        const unsigned char* body = buf.data() + pos;
        if (std::memcmp(h, "fmt ", 4) == 0) {
            // The fields read below reach up to byte 15 of the body.
            if (size < 16) return false;
            format = rd_u16(body);
            channels = rd_u16(body + 2);
            rate = int(rd_u32(body + 4));
            bits = rd_u16(body + 14);
            have_fmt = true;
        } else if (std::memcmp(h, "data", 4) == 0) {
            // The format chunk has to come before the data, since the frame size depends on it.
            // Format 1 is integer PCM.
            if (!have_fmt || format != 1 || bits != 16 || channels < 1 || rate <= 0) return false;
            const size_t frame_bytes = size_t(2) * size_t(channels);
            // The division drops a partial last frame: 10 bytes of stereo give 2 frames of 4
            // bytes.
            const size_t frames = size_t(size) / frame_bytes;
            out.samples.resize(frames);
            // Reads the first two bytes of each frame, which are channel 0. -32768 becomes -1.0
            // and 32767 just under 1.0.
            for (size_t i = 0; i < frames; ++i)
                out.samples[i] = float(int16_t(rd_u16(body + i * frame_bytes))) / 32768.0f;
            out.sample_rate = rate;
            return true;
        }
        pos += size + (size & 1);  // chunks are padded to even sizes
        // The pad byte of an odd last chunk may be absent, which puts pos one past the end;
        // without this check the loop condition would wrap.
        if (pos > buf.size()) return false;
    }
    return false;
}

}  // namespace

extern "C" {

bool cosyvoice_init_backend_from_path(const char* path) {
    StandIn& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    note("init_backend(" + str_or_null(path) + ")");
    // Cleared first so that a variable unset since the previous init does not linger. The snapshot
    // is taken even when the call is about to report failure.
    s.switches.clear();
    for (const char* name : k_switches)
        if (const char* v = std::getenv(name)) s.switches[name] = v;
    return !take_fault("cosyvoice_init_backend_from_path");
}

void cosyvoice_init_default_context_params(cosyvoice_context_params* params) {
    StandIn& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    note("default_params");
    if (!params) return;
    params->n_threads = 4;
    params->use_mmap = true;
}

cosyvoice_model* cosyvoice_load_from_file_with_params(const char* path, const cosyvoice_context_params* params) {
    StandIn& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    // Compares with the values cosyvoice_init_default_context_params writes, so the log shows
    // whether the caller kept them.
    const char* how = !params ? "noparams" : (params->n_threads == 4 && params->use_mmap) ? "defaults" : "custom";
    note("load(" + str_or_null(path) + "," + how + ")");
    // The fault is tested first, so it is used up even when an argument is null.
    if (take_fault("cosyvoice_load_from_file_with_params") || !path || !params) return nullptr;
    struct stat st;
    // Directories and other non-regular files are refused; the open that follows checks just that
    // the file is readable, not its content.
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    FILE* f = std::fopen(path, "rb");
    if (!f) return nullptr;
    std::fclose(f);
    auto* m = new cosyvoice_model;
    m->path = path;
    ++s.live_model;
    return m;
}

void cosyvoice_free(cosyvoice_model* model) {
    release(model, "free", &StandIn::live_model);
}

cosyvoice_prompt_speech* cosyvoice_prompt_speech_load_from_file(const char* path) {
    StandIn& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    note("prompt_speech_load(" + str_or_null(path) + ")");
    if (take_fault("cosyvoice_prompt_speech_load_from_file") || !path) return nullptr;
    auto* sp = new cosyvoice_prompt_speech;
    if (!read_wav(path, *sp)) {
        // Not yet counted as live, so it is deleted directly rather than through release.
        delete sp;
        return nullptr;
    }
    ++s.live_speech;
    return sp;
}

void cosyvoice_prompt_speech_free(cosyvoice_prompt_speech* speech) {
    release(speech, "prompt_speech_free", &StandIn::live_speech);
}

cosyvoice_prompt* cosyvoice_prompt_init_from_prompt_speech(cosyvoice_model* model, cosyvoice_prompt_speech* speech) {
    StandIn& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    note("prompt_init");
    if (take_fault("cosyvoice_prompt_init_from_prompt_speech") || !model || !speech) return nullptr;
    if (speech->samples.empty()) return nullptr;  // nothing to take a voice from
    auto* p = new cosyvoice_prompt;
    p->ref_frames = int64_t(speech->samples.size());
    ++s.live_prompt;
    return p;
}

void cosyvoice_prompt_free(cosyvoice_prompt* prompt) {
    release(prompt, "prompt_free", &StandIn::live_prompt);
}

cosyvoice_tts_context* cosyvoice_tts_context_new(cosyvoice_model* model, cosyvoice_prompt* prompt) {
    StandIn& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    note("tts_context_new");
    if (take_fault("cosyvoice_tts_context_new") || !model || !prompt) return nullptr;
    auto* c = new cosyvoice_tts_context;
    c->ref_frames = prompt->ref_frames;
    ++s.live_ctx;
    return c;
}

void cosyvoice_tts_context_free(cosyvoice_tts_context* ctx) {
    release(ctx, "tts_context_free", &StandIn::live_ctx);
}

void cosyvoice_tts_context_set_text_normalization_enabled(cosyvoice_tts_context* ctx, bool enabled) {
    StandIn& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    note(std::string("set_text_normalization(") + (enabled ? "1" : "0") + ")");
    if (ctx) ctx->normalization = enabled ? 1 : 0;
}

void cosyvoice_tts_context_set_split_text_enabled(cosyvoice_tts_context* ctx, bool enabled) {
    StandIn& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    note(std::string("set_split_text(") + (enabled ? "1" : "0") + ")");
    if (ctx) ctx->split_text = enabled ? 1 : 0;
}

bool cosyvoice_tts_zero_shot(cosyvoice_tts_context* ctx, const char* text, cosyvoice_tts_output* output, float speed) {
    StandIn& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    char sp[32];
    std::snprintf(sp, sizeof sp, "%g", double(speed));
    std::string entry = "zero_shot(" + str_or_null(text) + "," + sp;
    // Logs the settings in force at this call; -1 shows that the setter was not called on this
    // context.
    if (ctx) entry += ",norm=" + std::to_string(ctx->normalization) + ",split=" + std::to_string(ctx->split_text);
    note(entry + ")");
    // Stored ahead of the checks, so a refused speed can be read back too.
    s.last_speed = speed;
    if (take_fault("cosyvoice_tts_zero_shot") || !ctx || !text || !output) return false;
    // The negated comparison also rejects NaN.
    if (!(speed > 0.0f) || std::isinf(speed)) return false;

    int64_t points = 0, bytes = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        bytes += *p;
        // UTF-8 continuation bytes (10xxxxxx) add to the byte sum but not to the points: C3 A9 is
        // one point with a sum of 364.
        if ((*p & 0xC0) != 0x80) ++points;
    }
    const double want = double(points) * double(k_samples_per_point) / double(speed);
    // Compared as a double before the conversion, because a tiny speed can give a value no int64_t
    // holds.
    if (want > double(k_max_samples)) return false;
    // Truncation equals floor as want is not negative: 2 points at speed 1.5 give 1600 samples.
    const int64_t count = int64_t(want);
    const int64_t h = (bytes + ctx->ref_frames) % 1001;
    ctx->out.assign(size_t(count > 0 ? count : 1), 0.0f);  // never a null buffer, even for no samples
    // With h = 0 the first values are -5.00, -4.63 and -4.26; the remainder wraps at i = 28, which
    // gives -4.65.
    for (int64_t i = 0; i < count; ++i) ctx->out[size_t(i)] = float((i * 37 + h) % 1001 - 500) / 100.0f;

    output->samples = ctx->out.data();
    output->n_samples = int32_t(count);
    // These three faults are consumed only when a synthesis gets this far; a call refused earlier
    // leaves them armed. When several are armed, each applies in turn, so negative overrides
    // empty.
    if (take_fault("cosyvoice_tts_zero_shot:null")) output->samples = nullptr;
    if (take_fault("cosyvoice_tts_zero_shot:empty")) output->n_samples = 0;
    if (take_fault("cosyvoice_tts_zero_shot:negative")) output->n_samples = -int32_t(count > 0 ? count : 1);
    return true;
}

// The live counters are kept, since objects created before the reset still exist and will be
// counted down on release.
void cosyvoice_standin_reset(void) {
    StandIn& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.log.clear();
    s.switches.clear();
    s.faults.clear();
    s.last_speed = NAN;
}

size_t cosyvoice_standin_log(char* buf, size_t cap) {
    StandIn& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (buf && cap > 0) {
        const size_t n = s.log.size() < cap - 1 ? s.log.size() : cap - 1;
        std::memcpy(buf, s.log.data(), n);
        buf[n] = '\0';
    }
    // The full length, whatever was copied: a 12-character log with cap 5 copies 4 characters and
    // returns 12. A null buf therefore serves to ask for the size.
    return s.log.size();
}

int cosyvoice_standin_live(const char* kind) {
    StandIn& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!kind) return -1;
    const std::string k = kind;
    if (k == "model") return s.live_model;
    if (k == "prompt_speech") return s.live_speech;
    if (k == "prompt") return s.live_prompt;
    if (k == "tts_context") return s.live_ctx;
    if (k == "all") return s.live_model + s.live_speech + s.live_prompt + s.live_ctx;
    return -1;
}

// False means the variable was not set at the last init, or is not one of k_switches; a variable
// set to an empty value returns true.
bool cosyvoice_standin_switch_at_init(const char* name, char* buf, size_t cap) {
    StandIn& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!name) return false;
    auto it = s.switches.find(name);
    if (it == s.switches.end()) return false;
    if (buf && cap > 0) {
        const size_t n = it->second.size() < cap - 1 ? it->second.size() : cap - 1;
        std::memcpy(buf, it->second.data(), n);
        buf[n] = '\0';
    }
    return true;
}

float cosyvoice_standin_last_speed(void) {
    StandIn& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.last_speed;
}

bool cosyvoice_standin_fail_next(const char* call) {
    StandIn& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!call) return false;
    // Unknown names are refused, so a misspelt call shows up at once instead of as a fault that
    // never fires.
    for (const char* known : k_faultable)
        if (std::strcmp(known, call) == 0) {
            s.faults.insert(call);
            return true;
        }
    return false;
}

}  // extern "C"
