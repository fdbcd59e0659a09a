/*
 * Turns 16 kHz PCM into text with a Whisper encoder and decoder run by ONNX Runtime, and holds a
 * small energy-based speech detector that works apart from them. Loading builds one record with
 * the mel basis, both sessions, their input and output names and the vocabulary, and marks it
 * ready last. A transcription computes the log-mel, runs the encoder once, then runs the decoder
 * token by token, feeding its self-attention caches back, and finally maps the kept tokens to
 * bytes. Those caches are local to the call, while the detector keeps its run counters from push
 * to push until it is reset.
 */
#include "stt_engine.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <locale.h>
#include <sstream>

#include "yd_clock.h"
#include "yd_cpu.h"
#include "yd_env.h"
#include "yd_mapped_file.h"
#include "onnx_in_place.h"
#include "ydrela_mel.h"

namespace {

// End of text, and also a boundary: ids below it are text and are kept for the result, while ids
// above it are control tokens that are fed back but not kept.
constexpr int32_t kTokEot = 50257;
constexpr int32_t kTokSot = 50258;
constexpr int32_t kTokTranslate = 50358;
constexpr int32_t kTokTranscribe = 50359;
constexpr int32_t kTokFrench = 50265;
constexpr int kMaxSteps = 199;  // cache slots; the mask has one entry more for the current token
constexpr int kMaskLen = 200;
// Width of one attention head, used with the detected head count to size the self-attention
// caches.
constexpr int kHeadDim = 64;
constexpr uint16_t kMaskClosed = 0xD640;  // -100.0 in half precision

// Truncates to whole milliseconds: 1.9 ms gives 1.
int32_t ms_between(double t0, double t1) { return (int32_t)((t1 - t0) * 1000.0); }

// On failure out is left untouched. An empty file counts as read and gives an empty string, so
// callers judge the content themselves.
bool read_whole_file(const std::string& path, std::string& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream ss;
    ss << f.rdbuf();
    if (f.bad()) return false;
    out = ss.str();
    return true;
}

bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// Leading base-10 integer of name[pos...] (optional sign, then digits); false when there is
// none or it does not fit in int32, so that a garbled name can never select a cache.
bool layer_from_name(const std::string& name, size_t pos, int& layer) {
    // Keeps the pointer below inside the string when the name is no longer than its prefix.
    if (pos >= name.size()) return false;
    const char* s = name.c_str() + pos;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    // Where long has 64 bits a number can fit in it and still not in int, hence the range test
    // besides ERANGE. Text after the digits is accepted: "k_cache_self_3_in" read from position 13
    // gives 3.
    if (end == s || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    if (!(*s >= '0' && *s <= '9') && !(*s == '-' || *s == '+')) return false;  // no leading spaces
    layer = (int)v;
    return true;
}

// Destroys a record in reverse field order; sessions go before their options and the env.
void destroy_record(SttEngine* e) {
    e->byte_decoder.clear();
    e->vocab.clear();
    // The pointer lists hold c_str() addresses of the strings in the name lists, so each is
    // emptied before its names.
    e->dec_out_ptrs.clear();
    e->dec_out_names.clear();
    e->dec_in_ptrs.clear();
    e->dec_in_names.clear();
    e->enc_out_ptrs.clear();
    e->enc_out_names.clear();
    e->enc_in_ptrs.clear();
    e->enc_in_names.clear();
    e->allocator.reset();
    e->mem_info.reset();
    e->decoder.reset();
    e->encoder.reset();
    e->dec_opts.reset();
    e->enc_opts.reset();
    e->env.reset();
    e->mel_basis.clear();
    // The load's error exits come here with a record filled in part; resetting an empty pointer or
    // clearing an empty list does nothing.
    delete e;
}

void append_utf8(std::string& out, uint32_t c) {
    if (c <= 0x7F) {
        out.push_back((char)c);
    } else if (c <= 0x7FF) {
        out.push_back((char)(0xC0 | (c >> 6)));
        out.push_back((char)(0x80 | (c & 0x3F)));
    } else {
        out.push_back((char)(0xE0 | (c >> 12)));
        out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
        out.push_back((char)(0x80 | (c & 0x3F)));
    }
}

int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;  // a stray byte reads as 0
}

// The byte a two-character escape stands for, or -1.
int json_escape(char c) {
    switch (c) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return 0x08;
        case 'f': return 0x0C;
        case 'n': return 0x0A;
        case 'r': return 0x0D;
        case 't': return 0x09;
        // This includes 'u', which load_vocab_json handles itself because it needs four more
        // characters.
        default: return -1;
    }
}

// A null or unlisted code gives French. "auto" is unlisted too, but the transcription then leaves
// the language token out of its prompt.
int32_t language_token(const char* lang) {
    static const struct {
        const char* code;
        int32_t tok;
    } table[] = {{"en", 50259}, {"zh", 50260}, {"de", 50261}, {"es", 50262}, {"ru", 50263}, {"ko", 50264},
                 {"fr", 50265}, {"ja", 50266}, {"pt", 50267}, {"nl", 50271}, {"ar", 50272}, {"it", 50274}};
    if (lang == nullptr) return kTokFrench;
    for (const auto& e : table)
        if (std::strcmp(lang, e.code) == 0) return e.tok;
    return kTokFrench;
}

// One attention cache as raw half-precision bits. Input tensors are made directly over data, so
// the vector must not be resized or destroyed while such a tensor is in use.
struct KvCache {
    std::vector<uint16_t> data;
    std::vector<int64_t> shape;
};

size_t element_count(const std::vector<int64_t>& shape) {
    size_t n = 1;
    // A negative dimension, which is how ONNX Runtime reports an unknown one, counts as 0 and
    // makes the whole product 0. An empty shape gives 1, the size of a scalar.
    for (int64_t d : shape) n *= (size_t)std::max<int64_t>(d, 0);
    return n;
}

}  // namespace

// ---- half precision -----------------------------------------------------------------------

uint16_t float_to_half(float x) {
    uint32_t b;
    // Copies the bits, since reading a float through an integer pointer is undefined behaviour.
    std::memcpy(&b, &x, 4);
    const uint32_t s = (b >> 16) & 0x8000u;
    const uint32_t e = (b >> 23) & 0xFFu;
    const uint32_t m = b & 0x7FFFFFu;
    // An exponent field of 143 means 2^16 = 65536, above the largest finite half, 65504.
    if (e >= 143) {
        // Finite overflow saturates to infinity; only a real NaN keeps a non-zero mantissa.
        return (uint16_t)(s | 0x7C00u | ((e == 255 && m != 0) ? 1u : 0u));
    }
    // Normal range: the exponent bias drops from 127 to 15, hence 112, and the highest discarded
    // bit rounds the magnitude up. The sum lets a carry run into the exponent: 65520 has mantissa
    // 1023 plus a rounding bit, so it becomes 0x7C00, infinity. 1.0 gives 15 << 10 = 0x3C00.
    if (e >= 113) return (uint16_t)(s | (((e - 112) << 10) + (m >> 13) + ((m >> 12) & 1u)));
    if (e >= 102) {
        // Subnormal halves have no implicit leading bit, so it is made explicit before the shift.
        // They count in steps of 2^-24: for 2^-25 (e = 102) the shift by 24 leaves 0 and the
        // rounding bit makes it 1.
        const uint32_t f = m + (1u << 23);
        return (uint16_t)(s | ((f >> (126 - e)) + ((f >> (125 - e)) & 1u)));
    }
    // Magnitudes below 2^-25 become zero and keep their sign.
    return (uint16_t)s;
}

// Exact for every finite input, because a float can represent each half-precision value.
float half_to_float(uint16_t h) {
    const uint32_t s = (uint32_t)(h & 0x8000u) << 16;
    const uint32_t e = (h >> 10) & 0x1Fu;
    uint32_t m = h & 0x3FFu;
    uint32_t b;
    if (e == 31) {
        // Infinity has a zero mantissa and stays infinite; a NaN keeps its mantissa bits and stays
        // a NaN.
        b = s | 0x7F800000u | (m << 13);
    } else if (e == 0) {
        if (m == 0) {
            b = s;
        } else {
            // A subnormal half is a normal float, so its mantissa is shifted until the leading bit
            // reaches bit 10, and the exponent falls by one for each shift. For 0x0001 that is ten
            // shifts, 113 - 10 = 103, which is 2^-24.
            uint32_t fe = 113;
            while (!(m & 0x400u)) {
                m <<= 1;
                --fe;
            }
            b = s | (fe << 23) | ((m & 0x3FFu) << 13);
        }
    } else {
        // The inverse of the bias change in float_to_half: 0x3C00 has exponent 15, and 15 + 112 =
        // 127 gives 1.0.
        b = s | ((e + 112) << 23) | (m << 13);
    }
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

// ---- readers ------------------------------------------------------------------------------

void load_vocab_json(const std::string& path, std::unordered_map<int32_t, std::string>& vocab) {
    std::string S;
    // Failure is not reported from here: the map stays as it was, and the load recognises it by an
    // empty vocabulary.
    if (!read_whole_file(path, S)) return;
    const size_t n = S.size();
    // Entries are collected apart, so that a file refused halfway adds nothing to vocab.
    std::unordered_map<int32_t, std::string> found;
    size_t i = 0;
    while (true) {
        // The file is scanned as one flat object of "token": id pairs, and each round starts at
        // the next opening quote.
        const size_t q = S.find('"', i);
        if (q == std::string::npos) break;
        if (q + 1 >= n) break;
        std::string key;
        size_t p = q + 1;
        bool stop = false;
        // An empty key has its closing quote here already; the inner loop would otherwise take
        // that quote as a character.
        if (S[p] != '"') {
            while (true) {
                const unsigned char c = (unsigned char)S[p];
                if (c != '\\') {
                    key.push_back((char)c);
                    p += 1;
                } else if (p + 1 < n && json_escape(S[p + 1]) >= 0) {
                    // The escape is resolved and both characters are consumed together, so an
                    // escaped quote does not end the key.
                    key.push_back((char)json_escape(S[p + 1]));
                    p += 2;
                } else if (p + 1 < n && S[p + 1] == 'u' && p + 5 < n) {
                    uint32_t cp = 0;
                    for (size_t k = 2; k <= 5; ++k) cp = cp * 16 + (uint32_t)hex_digit((unsigned char)S[p + k]);
                    append_utf8(key, cp);
                    p += 6;
                } else {
                    // An escape that is unknown or cut short keeps its backslash, and the
                    // character after it is then read as ordinary text.
                    key.push_back('\\');
                    p += 1;
                }
                // The text ended inside a key: this entry is dropped, and those read before it are
                // kept.
                if (p >= n) {
                    stop = true;
                    break;
                }
                if (S[p] == '"') break;
            }
        }
        if (stop) break;
        // p is the closing quote
        size_t j = p + 1;
        while (j < n && (S[j] == ' ' || S[j] == ':' || S[j] == '\t' || S[j] == '\n')) ++j;
        if (j >= n) break;
        const size_t d0 = j;
        int64_t id = 0;
        // The range is tested after each digit, so id cannot overflow its 64 bits however long the
        // number is.
        while (j < n && S[j] >= '0' && S[j] <= '9') {
            id = id * 10 + (S[j] - '0');
            if (id > INT32_MAX) return;  // an id beyond int32 refuses the whole file
            ++j;
        }
        // A value that does not start with a digit is skipped without an entry. When an id occurs
        // twice, the later key replaces the earlier one.
        if (j > d0) found[(int32_t)id] = key;
        // A comma leads to the next pair; a closing brace or the end of the text finishes the
        // scan.
        const size_t k = S.find_first_of(",}", j);
        if (k == std::string::npos || S[k] == '}') break;
        i = k;
    }
    for (auto& kv : found) vocab[kv.first] = std::move(kv.second);
}

// The inverse of the GPT-2 byte alphabet, in which each byte is written as a visible character.
// 188 bytes stand for themselves, and the other 68 take the code points from 256 upwards in byte
// order. The space, byte 32, is preceded by 32 such bytes and so has code point 288.
std::unordered_map<int32_t, int32_t> make_byte_decoder() {
    std::unordered_map<int32_t, int32_t> dec;
    bool used[256] = {};
    for (int b = 33; b <= 126; ++b) dec[b] = b, used[b] = true;
    for (int b = 161; b <= 172; ++b) dec[b] = b, used[b] = true;
    for (int b = 174; b <= 255; ++b) dec[b] = b, used[b] = true;
    int n = 0;
    for (int b = 0; b < 256; ++b)
        if (!used[b]) dec[256 + n++] = b;
    return dec;
}

// Collects the numbers of the text in order and ignores brackets, commas and names, so nested and
// flat arrays give the same list. An unreadable file gives an empty list; the caller checks the
// count.
std::vector<float> load_mel_filters_json(const std::string& path) {
    std::vector<float> out;
    std::string S;
    if (!read_whole_file(path, S)) return out;
    out.reserve(16080);
    // The decimal point is '.' whatever locale the host process (a JVM) has set.
    static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", (locale_t)0);
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const size_t n = S.size();
    size_t i = 0;
    while (i < n) {
        while (i < n && !(is_digit(S[i]) || S[i] == '-' || S[i] == '+' || S[i] == '.')) ++i;
        if (i >= n) break;
        size_t j = i + 1;
        while (j < n) {
            const char c = S[j];
            if (is_digit(c) || c == '.' || c == 'e' || c == 'E') {
                ++j;
            } else if ((c == '+' || c == '-') && (S[j - 1] == 'e' || S[j - 1] == 'E')) {
                // A sign continues a number only directly after an exponent mark: "1e-3" is one
                // token, while "1-3" is read as 1 and -3.
                ++j;
            } else {
                break;
            }
        }
        const std::string tok = S.substr(i, j - i);
        char* end = nullptr;
        errno = 0;
        const float v = c_locale ? strtof_l(tok.c_str(), &end, c_locale) : std::strtof(tok.c_str(), &end);
        // Tokens that hold no number or leave the range of a float are omitted, which shortens the
        // list and makes the caller's size check fail.
        if (end != tok.c_str() && errno != ERANGE) out.push_back(v);
        i = j;
    }
    return out;
}

// Vocabulary strings are written in the GPT-2 byte alphabet, so each is decoded from UTF-8 to code
// points, and each code point is mapped back to one byte. The bytes 0xC4 0xA0 give 4 * 64 + 32 =
// 288, which is a space. All bytes go into one string, so a character split over two tokens is
// joined again.
std::string stt_detokenize(const std::unordered_map<int32_t, std::string>& vocab,
                           const std::unordered_map<int32_t, int32_t>& byte_decoder,
                           const std::vector<int32_t>& ids) {
    std::string out;
    for (int32_t id : ids) {
        auto it = vocab.find(id);
        // An id without a vocabulary entry adds nothing to the text and is not an error.
        if (it == vocab.end()) continue;
        const std::string& t = it->second;
        const size_t n = t.size();
        if (n == 0) continue;
        // Control tokens such as "<|fr|>" are markers, not speech. The length test keeps the four
        // index reads inside the string.
        if (n >= 4 && t[0] == '<' && t[1] == '|' && t[n - 2] == '|' && t[n - 1] == '>') continue;
        size_t i = 0;
        while (i < n) {
            const unsigned char c = (unsigned char)t[i];
            uint32_t cp;
            size_t extra;
            if (c < 0x80) {
                cp = c, extra = 0;
            } else if ((c & 0xE0) == 0xC0) {
                cp = c & 0x1F, extra = 1;
            } else if ((c & 0xF0) == 0xE0) {
                cp = c & 0x0F, extra = 2;
            } else if ((c & 0xF8) == 0xF0) {
                cp = c & 0x07, extra = 3;
            } else {
                cp = c, extra = 0;  // stray continuation byte or 0xF8..0xFF
            }
            if (i + extra >= n && extra > 0) break;  // cut sequence at the end: dropped
            // Each continuation byte contributes its low six bits.
            for (size_t k = 1; k <= extra; ++k) cp = (cp << 6) | ((unsigned char)t[i + k] & 0x3F);
            i += 1 + extra;
            // A code point outside the byte alphabet has no byte to stand for and is dropped.
            auto b = byte_decoder.find((int32_t)cp);
            if (b != byte_decoder.end()) out.push_back((char)b->second);
        }
    }
    return out;
}

// ---- load / free --------------------------------------------------------------------------

void configure_session(const SttEngineLoadCfg& cfg, const SttQnnSwitches& sw, Ort::SessionOptions& opts) {
    // Without this block the session runs on ONNX Runtime's default CPU provider.
    if (cfg.use_htp) {
        std::unordered_map<std::string, std::string> qnn;
        qnn["backend_path"] = "libQnnHtp.so";
        qnn["profiling_level"] = "off";
        qnn["rpc_control_latency"] = "100";
        if (sw.burst) qnn["htp_performance_mode"] = "burst";
        if (sw.arch) qnn["htp_arch"] = "79";
        if (sw.fp16) qnn["enable_htp_fp16_precision"] = "1";
        // A refusal by ONNX Runtime is thrown as an exception and ends the load in its catch
        // block; there is no second attempt without the provider.
        opts.AppendExecutionProvider("QNN", qnn);
    }
    // The count was already capped by the load, where 0 stands for ONNX Runtime's own choice.
    opts.SetIntraOpNumThreads(cfg.n_threads);
    if (sw.optall) opts.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    opts.DisableMemPattern();
}

// Appends to the four lists, so they are expected to be empty. The orders matter: the names are in
// session order, and the transcription matches inputs and outputs to them by index.
void cache_io_names(Ort::Session& s, std::vector<std::string>& in_names, std::vector<const char*>& in_ptrs,
                    std::vector<std::string>& out_names, std::vector<const char*>& out_ptrs) {
    Ort::AllocatorWithDefaultOptions alloc;
    const size_t n_in = s.GetInputCount();
    // The name returned is freed at the end of the statement, so its text is copied into the list.
    for (size_t i = 0; i < n_in; ++i) in_names.emplace_back(s.GetInputNameAllocated(i, alloc).get());
    // Taken only after the list is complete: growing a vector moves its strings, and pointers
    // taken earlier could dangle. For the same reason the names must not be changed afterwards.
    for (const auto& n : in_names) in_ptrs.push_back(n.c_str());
    const size_t n_out = s.GetOutputCount();
    for (size_t i = 0; i < n_out; ++i) out_names.emplace_back(s.GetOutputNameAllocated(i, alloc).get());
    for (const auto& n : out_names) out_ptrs.push_back(n.c_str());
}

namespace {

// Initializers smaller than this stay in the model's bytes: a mapping takes whole pages.
constexpr size_t kInPlaceMinBytes = 4096;

// The session of dir/name with its weights used in place from the file (onnx_in_place.h). The
// model's real path is used, so a linked file is read where it lies. Whenever that cannot be had
// (the file unreadable, not a protobuf we follow, nothing large enough, or a session ONNX Runtime
// refuses from the rewritten bytes), the session is made from the path as ONNX Runtime reads it,
// which reports its own failure. Lets ONNX Runtime's exceptions through: the load catches them.
std::unique_ptr<Ort::Session> open_session(Ort::Env& env, const std::string& dir, const char* name,
                                           Ort::SessionOptions& opts) {
    const std::string path = dir + "/" + name;
    std::string bytes, real_dir, real_name;
    // When the path cannot be resolved, bytes stays empty and the session is opened from the path
    // below.
    if (char* real = realpath(path.c_str(), nullptr)) {
        const std::string r = real;
        std::free(real);
        const size_t slash = r.rfind('/');
        // Splits "/data/m/enc.onnx" into "/data/m" and "enc.onnx"; for a file directly under the
        // root the slash itself is kept as the folder.
        real_dir = r.substr(0, slash == 0 ? 1 : slash);
        real_name = r.substr(slash + 1);
        YdMapping m;
        if (yd_map_file(r.c_str(), 0, false, &m) == YdMapStatus::ok)
            onnx_external_in_place(m.addr, m.size, real_name, kInPlaceMinBytes, 1, &bytes);
    }
    std::string refused;
    // Empty bytes mean that no initializer was moved, so there is nothing to gain from the
    // rewritten model.
    if (!bytes.empty()) {
        try {
            // The added entry goes into a clone, so that opts reaches the fallback below
            // unchanged.
            Ort::SessionOptions in_place = opts.Clone();
            // A model given as bytes has no location of its own; ONNX Runtime needs this folder to
            // find the file named in the external references.
            in_place.AddConfigEntry("session.model_external_initializers_file_folder_path", real_dir.c_str());
            return std::make_unique<Ort::Session>(env, bytes.data(), bytes.size(), in_place);
        } catch (const std::exception& ex) {
            // The reason is kept and printed only once the fallback has worked. If that fails too,
            // its exception leaves this function and the load prints that one.
            refused = ex.what();
        }
    }
    auto s = std::make_unique<Ort::Session>(env, path.c_str(), opts);
    if (!refused.empty())
        std::fprintf(stderr, "stt_engine_load: %s lu en mémoire, poids non mappés : %s\n", name, refused.c_str());
    return s;
}

}  // namespace


// Returns a record that the caller releases with stt_engine_free, or null after a message on
// stderr. Each failure past the allocation goes through destroy_record, so nothing is left behind.
SttEngine* stt_engine_load(const SttEngineLoadCfg& cfg) {
    if (cfg.model_dir == nullptr) {
        std::fprintf(stderr, "stt_engine_load: model_dir requis\n");
        return nullptr;
    }
    SttEngine* e = new SttEngine();
    // The record has its own copy of the configuration, so the thread count can be replaced
    // without touching the caller's.
    e->cfg = cfg;
    // 0 (or less) leaves ONNX Runtime its own count; more than the process's cores only spins, and
    // a count from the application in the tens of thousands makes ONNX Runtime start them all.
    e->cfg.n_threads = cfg.n_threads > 0 ? yd_cap_threads(cfg.n_threads) : 0;
    const std::string D = cfg.model_dir;

    const ydrela_mel::MelConfig mc = ydrela_mel::config_whisper();
    // The binary basis is tried first and the JSON one is the fallback.
    if (!ydrela_mel::load_mel_basis((D + "/mel_filters.bin").c_str(), mc, e->mel_basis)) {
        std::vector<float> js = load_mel_filters_json(D + "/mel_filters.json");
        // The basis has one weight per mel band and FFT bin. With 80 bands and a 400-point FFT
        // that is 80 * 201 = 16080, and any other count is refused.
        if (js.size() == (size_t)mc.n_mels * (size_t)(mc.n_fft / 2 + 1)) {
            e->mel_basis = std::move(js);
        } else {
            std::fprintf(stderr, "stt_engine: mel basis introuvable (ni .bin ni .json valide) à %s\n", D.c_str());
            destroy_record(e);
            return nullptr;
        }
    }

    try {
        // The environment comes before the sessions because both are created from it, and it has
        // to outlive them.
        e->env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_WARNING, "ydrela_stt");
        e->mem_info = std::make_unique<Ort::MemoryInfo>(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault));
        e->allocator = std::make_unique<Ort::AllocatorWithDefaultOptions>();
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "stt_engine_load: Ort env FAIL: %s\n", ex.what());
        destroy_record(e);
        return nullptr;
    }

    SttQnnSwitches sw;
    sw.burst = yd_env_on("YDSTT_QNN_BURST", true);
    sw.fp16 = yd_env_on("YDSTT_QNN_FP16", true);
    sw.arch = yd_env_on("YDSTT_QNN_ARCH", true);
    sw.optall = yd_env_on("YDSTT_QNN_OPTALL", true);
    std::fprintf(stderr, "stt_engine_load: QNN opts: burst=%d fp16=%d arch79=%d optall=%d\n", sw.burst ? 1 : 0,
                 sw.fp16 ? 1 : 0, sw.arch ? 1 : 0, sw.optall ? 1 : 0);

    try {
        // The options stay in the record beside their session, and both teardown paths reset the
        // session first.
        e->enc_opts = std::make_unique<Ort::SessionOptions>();
        configure_session(e->cfg, sw, *e->enc_opts);
        double t0 = yd_now_s();
        e->encoder = open_session(*e->env, D, "HfWhisperEncoder.onnx", *e->enc_opts);
        std::fprintf(stderr, "stt_engine_load: encoder loaded in %.0f ms\n", (yd_now_s() - t0) * 1000.0);

        e->dec_opts = std::make_unique<Ort::SessionOptions>();
        configure_session(e->cfg, sw, *e->dec_opts);
        t0 = yd_now_s();
        e->decoder = open_session(*e->env, D, "HfWhisperDecoder.onnx", *e->dec_opts);
        std::fprintf(stderr, "stt_engine_load: decoder loaded in %.0f ms\n", (yd_now_s() - t0) * 1000.0);
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "stt_engine_load: ORT session FAIL: %s\n", ex.what());
        destroy_record(e);
        return nullptr;
    }

    try {
        int layers = 0, heads = 0;
        Ort::AllocatorWithDefaultOptions alloc;
        const size_t n_out = e->encoder->GetOutputCount();
        for (size_t i = 0; i < n_out; ++i) {
            const std::string name = e->encoder->GetOutputNameAllocated(i, alloc).get();
            // Counting the key caches alone gives one per layer; the value caches would double the
            // number.
            if (!starts_with(name, "k_cache_cross_")) continue;
            ++layers;
            // The head count comes from the first key cache that reports a usable dimension; later
            // ones just add to the layer count.
            if (heads > 0) continue;
            const Ort::TypeInfo ti = e->encoder->GetOutputTypeInfo(i);  // owns the shape info
            const std::vector<int64_t> shape = ti.GetTensorTypeAndShapeInfo().GetShape();
            // An unknown dimension is negative and becomes 0, so the next layer's output is tried
            // instead.
            const int64_t d0 = shape.empty() ? 0 : std::max<int64_t>(shape[0], 0);
            if (d0 > 0) heads = (int)std::min<int64_t>(d0, INT32_MAX);
        }
        // Falls back to 12 when the outputs give no answer. The transcription sizes its caches
        // from these two values and checks each layer number against the first.
        e->n_layers = layers > 0 ? layers : 12;
        e->n_heads = heads > 0 ? heads : 12;
        cache_io_names(*e->encoder, e->enc_in_names, e->enc_in_ptrs, e->enc_out_names, e->enc_out_ptrs);
        cache_io_names(*e->decoder, e->dec_in_names, e->dec_in_ptrs, e->dec_out_names, e->dec_out_ptrs);
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "stt_engine_load: ORT I/O query FAIL: %s\n", ex.what());
        destroy_record(e);
        return nullptr;
    }
    std::fprintf(stderr, "stt_engine_load: %d layers / %d heads detected, enc I/O=%zu/%zu dec I/O=%zu/%zu\n",
                 e->n_layers, e->n_heads, e->enc_in_names.size(), e->enc_out_names.size(), e->dec_in_names.size(),
                 e->dec_out_names.size());

    load_vocab_json(D + "/vocab.json", e->vocab);
    // The loader returns nothing, so an empty map covers a missing file, a refused one and one
    // without entries.
    if (e->vocab.empty()) {
        std::fprintf(stderr, "stt_engine_load: vocab.json absent ou parse FAIL à %s\n", D.c_str());
        destroy_record(e);
        return nullptr;
    }
    e->byte_decoder = make_byte_decoder();
    std::fprintf(stderr, "stt_engine_load: vocab %zu tokens, BPE map %zu entries\n", e->vocab.size(),
                 e->byte_decoder.size());
    // Set last, because stt_engine_transcribe refuses a record that is not ready.
    e->ready = true;
    return e;
}

// Accepts null. The sessions are released before their options and the environment they were
// created from. The pointer must not be used afterwards.
void stt_engine_free(SttEngine* e) {
    if (e == nullptr) return;
    e->encoder.reset();
    e->decoder.reset();
    e->enc_opts.reset();
    e->dec_opts.reset();
    e->env.reset();
    delete e;  // byte decoder, vocabulary, name lists, allocator, memory info, mel basis
}

// ---- transcription ------------------------------------------------------------------------

namespace {

enum class DecIn { Token, Position, Mask, SelfK, SelfV, CrossK, CrossV };

struct DecBinding {
    DecIn kind;
    int layer;
};

// Prints one line on stderr for a decoder step: the token fed in, its position, the five highest
// logits and the token picked. The pick can differ from the best logit while the prompt is still
// being fed.
void print_top5(int step, int32_t cur, int32_t pos, const uint16_t* logits, int64_t V, int32_t pick) {
    // NaN never ranks; ties keep the lower id first.
    std::vector<std::pair<float, int64_t>> top;
    for (int64_t i = 0; i < V; ++i) {
        const float v = half_to_float(logits[i]);
        if (std::isnan(v)) continue;
        std::pair<float, int64_t> c(v, i);
        auto better = [](const std::pair<float, int64_t>& a, const std::pair<float, int64_t>& b) {
            return a.first > b.first || (a.first == b.first && a.second < b.second);
        };
        if (top.size() < 5) {
            // The list is kept sorted with the best first, so back() is the entry that a new
            // candidate has to beat.
            top.insert(std::upper_bound(top.begin(), top.end(), c, better), c);
        } else if (better(c, top.back())) {
            // Dropping the weakest before inserting keeps the list at five.
            top.pop_back();
            top.insert(std::upper_bound(top.begin(), top.end(), c, better), c);
        }
    }
    std::string line;
    char buf[96];
    std::snprintf(buf, sizeof buf, "  step=%d current_token=%d pos=%d top5:", step, cur, pos);
    line += buf;
    for (const auto& t : top) {
        std::snprintf(buf, sizeof buf, " [%d:%+.3f]", (int)t.second, (double)t.first);
        line += buf;
    }
    std::snprintf(buf, sizeof buf, "  -> picked=%d\n", pick);
    line += buf;
    std::fputs(line.c_str(), stderr);
}

}  // namespace

// Failures are reported through the result's code and not by exceptions from ONNX Runtime. The
// record's fields are read and not written, and the caches and the prompt are created anew, so one
// call hands no text or attention state to the next.
SttTranscribeResult stt_engine_transcribe(SttEngine* engine, const SttTranscribeCfg& cfg) {
    SttTranscribeResult r;
    if (engine == nullptr || !engine->ready || cfg.pcm == nullptr || cfg.n_samples < 1) {
        r.code = STT_ERR_ARGS;
        return r;
    }
    if (cfg.sample_rate != 16000) {
        std::fprintf(stderr, "stt_engine_transcribe: sample_rate=%d ; 16000 attendu\n", cfg.sample_rate);
        r.code = STT_ERR_RATE;
        return r;
    }
    SttEngine& E = *engine;
    const double t_start = yd_now_s();
    try {
        std::vector<float> wave((size_t)cfg.n_samples);
        // Scales 16-bit samples to [-1, 1): -32768 becomes -1.0 and 16384 becomes 0.5.
        for (int32_t i = 0; i < cfg.n_samples; ++i) wave[i] = cfg.pcm[i] / 32768.0f;

        // Mel
        const ydrela_mel::MelConfig mc = ydrela_mel::config_whisper();
        double t0 = yd_now_s();
        int frames = 0;
        const std::vector<float> mel = ydrela_mel::compute(wave, E.mel_basis, mc, frames);
        // An empty result means that there is nothing to encode; frames is then not used.
        if (mel.empty()) {
            r.code = STT_ERR_MEL;
            return r;
        }
        r.mel_ms = ms_between(t0, yd_now_s());

        // Encoder
        const int L = E.n_layers;
        // Indexed by layer number and not by output position, because the decoder may list its
        // inputs in another order than the encoder's outputs.
        std::vector<KvCache> cross_k((size_t)L), cross_v((size_t)L);
        // Marks the layers the encoder really delivered, so that a decoder input without a source
        // is caught before the first step.
        std::vector<char> have_k((size_t)L, 0), have_v((size_t)L, 0);
        t0 = yd_now_s();
        {
            std::vector<uint16_t> mel16(mel.size());
            for (size_t i = 0; i < mel.size(); ++i) mel16[i] = float_to_half(mel[i]);
            const int64_t mel_shape[3] = {1, mc.n_mels, (int64_t)frames};
            // The tensor uses mel16's memory without copying it, so mel16 must live until Run has
            // returned. The length is in bytes, two per value.
            Ort::Value in = Ort::Value::CreateTensor(*E.mem_info, mel16.data(), mel16.size() * 2, mel_shape, 3,
                                                     ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16);
            std::vector<Ort::Value> outs;
            if (E.enc_in_ptrs.empty()) {  // nothing to bind the log-mel to
                std::fprintf(stderr, "stt_engine_transcribe: encoder Run FAIL: %s\n", "encoder sans entrée");
                r.code = STT_ERR_ENCODER;
                return r;
            }
            try {
                // One input is passed, and it is bound to the first input name of the encoder.
                outs = E.encoder->Run(Ort::RunOptions{nullptr}, E.enc_in_ptrs.data(), &in, 1, E.enc_out_ptrs.data(),
                                      E.enc_out_ptrs.size());
            } catch (const std::exception& ex) {
                std::fprintf(stderr, "stt_engine_transcribe: encoder Run FAIL: %s\n", ex.what());
                r.code = STT_ERR_ENCODER;
                return r;
            }
            r.enc_ms = ms_between(t0, yd_now_s());
            for (size_t i = 0; i < outs.size() && i < E.enc_out_names.size(); ++i) {
                const std::string& name = E.enc_out_names[i];
                const bool is_k = starts_with(name, "k_cache_cross_");
                if (!is_k && !starts_with(name, "v_cache_cross_")) continue;
                int layer = 0;
                // Both prefixes are 14 characters long, so the layer number starts there. The
                // parser accepts a sign, hence the separate test for negative values.
                if (!layer_from_name(name, 14, layer) || layer < 0) {
                    std::fprintf(stderr, "stt_engine_transcribe: numéro de couche illisible : %s\n", name.c_str());
                    r.code = STT_ERR_CACHE;
                    return r;
                }
                // A layer beyond the detected count has no slot in the cache lists and is ignored.
                if (layer >= L) continue;
                auto info = outs[i].GetTensorTypeAndShapeInfo();
                if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16) {
                    std::fprintf(stderr, "stt_engine_transcribe: %s n'est pas en float16\n", name.c_str());
                    r.code = STT_ERR_CACHE;
                    return r;
                }
                KvCache& c = is_k ? cross_k[(size_t)layer] : cross_v[(size_t)layer];
                (is_k ? have_k : have_v)[(size_t)layer] = 1;
                // Shape and data are copied out because the encoder's output tensors are destroyed
                // at the end of this block, while the decoder reads the caches at every step.
                c.shape = info.GetShape();
                const size_t n = element_count(c.shape);
                const uint16_t* src = outs[i].GetTensorData<uint16_t>();
                c.data.assign(src, src + n);
            }
        }

        // Decoder set-up
        const double t_dec = yd_now_s();
        const int H = E.n_heads;
        // Values in one self-attention cache: 12 heads would give 12 * 64 * 199 = 152832.
        const size_t self_n = (size_t)H * kHeadDim * kMaxSteps;
        std::vector<KvCache> self_k((size_t)L), self_v((size_t)L);
        for (int l = 0; l < L; ++l) {
            self_k[l].data.assign(self_n, 0);
            // Keys have the step axis last and values have it before the head dimension. The count
            // is the same, but exchanging the two shapes would mix up the contents.
            self_k[l].shape = {H, 1, kHeadDim, kMaxSteps};
            self_v[l].data.assign(self_n, 0);
            self_v[l].shape = {H, 1, kMaxSteps, kHeadDim};
        }
        // This variable and position are bound to the decoder by address. Assigning to them
        // between steps is what changes the next input, so they must stay in scope for the whole
        // loop.
        int32_t cur_token = kTokSot;
        int32_t position = 0;
        // All positions start closed, and each step opens one more, beginning at the right end.
        std::vector<uint16_t> mask(kMaskLen, kMaskClosed);

        const int64_t tok_shape[2] = {1, 1};
        const int64_t pos_shape[1] = {1};
        const int64_t mask_shape[4] = {1, 1, 1, kMaskLen};
        std::vector<Ort::Value> inputs;
        inputs.reserve(E.dec_in_names.size());
        // Sets the error code and returns a copy of the result, so that a caller can print, mark
        // and return in one statement.
        auto bad_layer = [&](const std::string& name) {
            std::fprintf(stderr, "stt_engine_transcribe: couche invalide dans %s\n", name.c_str());
            r.code = STT_ERR_CACHE;
            return r;
        };
        // Wraps the cache without copying it. The inputs are therefore built once, and overwriting
        // the cache in place between steps is enough to feed it back.
        auto half_tensor = [&](KvCache& c) {
            return Ort::Value::CreateTensor(*E.mem_info, c.data.data(), c.data.size() * 2, c.shape.data(),
                                            c.shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16);
        };
        // Goes through the names in session order, because Run pairs each value with the name at
        // the same index. An input that is not recognised ends the call, since leaving it out
        // would shift the pairs after it.
        for (const std::string& name : E.dec_in_names) {
            int layer = -1;
            if (name == "input_ids") {
                inputs.push_back(Ort::Value::CreateTensor(*E.mem_info, &cur_token, 4, tok_shape, 2,
                                                          ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32));
            } else if (name == "position_ids") {
                inputs.push_back(Ort::Value::CreateTensor(*E.mem_info, &position, 4, pos_shape, 1,
                                                          ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32));
            } else if (name == "attention_mask") {
                inputs.push_back(Ort::Value::CreateTensor(*E.mem_info, mask.data(), mask.size() * 2, mask_shape, 4,
                                                          ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16));
            } else if (starts_with(name, "k_cache_self_") && contains(name, "_in")) {
                // Here the prefix has 13 characters. The range test protects the cache lists,
                // which have exactly L entries.
                if (!layer_from_name(name, 13, layer) || layer < 0 || layer >= L) return bad_layer(name);
                inputs.push_back(half_tensor(self_k[layer]));
            } else if (starts_with(name, "v_cache_self_") && contains(name, "_in")) {
                if (!layer_from_name(name, 13, layer) || layer < 0 || layer >= L) return bad_layer(name);
                inputs.push_back(half_tensor(self_v[layer]));
            } else if (starts_with(name, "k_cache_cross_") || starts_with(name, "v_cache_cross_")) {
                if (!layer_from_name(name, 14, layer) || layer < 0 || layer >= L) return bad_layer(name);
                const bool is_k = name[0] == 'k';
                KvCache& c = is_k ? cross_k[layer] : cross_v[layer];
                // Without this test an empty tensor would be bound for a layer that the encoder
                // did not deliver.
                if (!(is_k ? have_k : have_v)[layer]) {
                    std::fprintf(stderr, "stt_engine_transcribe: cache cross absent de l'encoder : %s\n",
                                 name.c_str());
                    r.code = STT_ERR_CACHE;
                    return r;
                }
                inputs.push_back(half_tensor(c));
            } else {
                std::fprintf(stderr, "stt_engine_transcribe: input decoder inconnu : %s\n", name.c_str());
                r.code = STT_ERR_DEC_INPUT;
                return r;
            }
        }

        // Decoder outputs: logits and the present self caches.
        int logits_idx = -1;
        // Pairs an output index with the cache it refreshes. The pointers stay valid because
        // self_k and self_v are not resized after this point.
        std::vector<std::pair<size_t, KvCache*>> presents;
        for (size_t i = 0; i < E.dec_out_names.size(); ++i) {
            const std::string& name = E.dec_out_names[i];
            if (name == "logits") {
                if (logits_idx < 0) logits_idx = (int)i;
                continue;
            }
            const bool k = starts_with(name, "k_cache_self_") && contains(name, "_out");
            const bool v = !k && starts_with(name, "v_cache_self_") && contains(name, "_out");
            // Other outputs are still requested from Run, as it receives the full name list, but
            // their content is ignored.
            if (!k && !v) continue;
            int layer = -1;
            if (!layer_from_name(name, 13, layer) || layer < 0 || layer >= L) return bad_layer(name);
            presents.emplace_back(i, k ? &self_k[layer] : &self_v[layer]);
        }
        if (logits_idx < 0) {
            std::fprintf(stderr, "stt_engine_transcribe: pas de sortie 'logits' au decoder\n");
            r.code = STT_ERR_NO_LOGITS;
            return r;
        }

        std::vector<int32_t> prompt;
        const int32_t lang_tok = language_token(cfg.language);
        const bool is_auto = cfg.language != nullptr && std::strcmp(cfg.language, "auto") == 0;
        prompt.push_back(kTokSot);
        // With "auto" the prompt is the start token alone, so the language and task tokens are
        // left to the decoder's own choice.
        if (!is_auto) {
            prompt.push_back(lang_tok);
            prompt.push_back(kTokTranscribe);
        }
        // Index of the prompt token being fed. The first one is already in cur_token, so the loop
        // starts with the second as its forced pick.
        size_t prompt_idx = 0;
        std::vector<int32_t> kept;
        kept.reserve(kMaskLen);
        const bool debug = yd_env_present("YDSTT_DEBUG_STEPS");
        int64_t V = 0;

        // One decoder run per step, at most one for each cache slot. When no end token comes, the
        // loop runs out and the tokens kept so far are still returned as a success.
        for (int s = 0; s < kMaxSteps; ++s) {
            // Opens the mask from the right: step 0 opens entry 199 and step 198 opens entry 1, so
            // entry 0 stays closed.
            mask[(size_t)(kMaskLen - 1 - s)] = 0;
            std::vector<Ort::Value> outs;
            try {
                outs = E.decoder->Run(Ort::RunOptions{nullptr}, E.dec_in_ptrs.data(), inputs.data(), inputs.size(),
                                      E.dec_out_ptrs.data(), E.dec_out_ptrs.size());
            } catch (const std::exception& ex) {
                std::fprintf(stderr, "stt_engine_transcribe: decoder Run step=%d FAIL: %s\n", s, ex.what());
                r.code = STT_ERR_DEC_RUN;
                return r;
            }
            Ort::Value& lg = outs[(size_t)logits_idx];
            auto lg_info = lg.GetTensorTypeAndShapeInfo();
            if (lg_info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16) {
                std::fprintf(stderr, "stt_engine_transcribe: logits n'est pas en float16\n");
                r.code = STT_ERR_CACHE;
                return r;
            }
            // Fixed at the first step and used as the scan length for all later ones, which is why
            // a shorter output is refused below.
            if (s == 0) V = (int64_t)element_count(lg_info.GetShape());
            // The shape may not shrink under us between steps.
            if ((int64_t)lg_info.GetElementCount() < V) {
                std::fprintf(stderr, "stt_engine_transcribe: logits plus court qu'au premier pas\n");
                r.code = STT_ERR_CACHE;
                return r;
            }
            const uint16_t* logits = lg.GetTensorData<uint16_t>();
            // A NaN fails the comparison and cannot win. On equal values the lower id stays, and
            // if nothing exceeds the start value the pick is 0.
            float best = -1e30f;
            int32_t pick = 0;
            for (int64_t i = 0; i < V; ++i) {
                const float v = half_to_float(logits[i]);
                if (v > best) {
                    best = v;
                    pick = (int32_t)i;
                }
            }
            // While the prompt lasts, its next token replaces the model's choice. With three
            // prompt tokens, steps 0 and 1 are forced to the language and the task, and step 2 is
            // the first free pick.
            if (prompt_idx + 1 < prompt.size()) pick = prompt[++prompt_idx];
            if (debug && s <= 7) print_top5(s, cur_token, position, logits, V, pick);
            // Matters mainly when the model chooses the task itself, as with "auto". The debug
            // line above still shows the token before this change.
            if (pick == kTokTranslate && cfg.force_transcribe) pick = kTokTranscribe;

            for (auto& pr : presents) {
                Ort::Value& o = outs[pr.first];
                auto info = o.GetTensorTypeAndShapeInfo();
                KvCache& c = *pr.second;
                // The size test comes before the copy, which reads a full cache's worth of values
                // from the output.
                if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 ||
                    info.GetElementCount() < c.data.size()) {
                    std::fprintf(stderr, "stt_engine_transcribe: sortie %s plus petite que son cache\n",
                                 E.dec_out_names[pr.first].c_str());
                    r.code = STT_ERR_CACHE;
                    return r;
                }
                // Overwrites the cache in place, and the input tensor made over the same memory
                // presents the new content at the next step.
                std::memcpy(c.data.data(), o.GetTensorData<uint16_t>(), c.data.size() * 2);
            }

            // Leaves before the token is kept or counted, so the end marker does not reach the
            // text.
            if (pick == kTokEot) break;
            // Control tokens above the end marker are fed back as the next input but not kept.
            if (pick < kTokEot) kept.push_back(pick);
            position += 1;
            cur_token = pick;
        }
        // Includes the decoder set-up, since t_dec was taken before the caches were allocated.
        r.dec_ms = ms_between(t_dec, yd_now_s());

        r.text = stt_detokenize(E.vocab, E.byte_decoder, kept);
        r.n_tokens = (int32_t)kept.size();
        // Repeats what was asked for and not what was detected: "auto" stays "auto", and null
        // becomes "fr", in line with the French token used for it.
        r.language = cfg.language ? cfg.language : "fr";
        r.total_ms = ms_between(t_start, yd_now_s());
        const double dur_ms = (double)cfg.n_samples / cfg.sample_rate * 1000.0;
        // Processing time divided by audio length: 16000 samples last 1000 ms, so 250 ms of work
        // gives 0.25, and values below 1 are faster than real time.
        r.rtf = dur_ms > 0 ? (float)(r.total_ms / dur_ms) : 0.0f;
        r.code = STT_OK;
        return r;
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "stt_engine_transcribe: ORT FAIL: %s\n", ex.what());
        r.code = STT_ERR_ORT;
        // A failed call returns no partial text. Stage timings already measured stay in the
        // result.
        r.text.clear();
        r.language.clear();
        r.n_tokens = 0;
        return r;
    }
}

// ---- voice-activity detector --------------------------------------------------------------

SttVadState* stt_vad_new(int sample_rate, int frame_len, int threshold, int min_speech_frames, int hangover_frames) {
    // The caller releases the state with stt_vad_free. The parameters are stored unchecked;
    // stt_vad_push handles a frame length below 1.
    SttVadState* st = new SttVadState();
    st->sample_rate = sample_rate;
    st->frame_len = frame_len;
    st->threshold = threshold;
    st->min_speech_frames = min_speech_frames;
    st->hangover_frames = hangover_frames;
    return st;
}

// Returns whether the arguments were accepted, not whether speech was heard; that is asked through
// the two query functions. The counters continue from the previous push, so speech may span
// several.
bool stt_vad_push(SttVadState* st, const int16_t* pcm, int n) {
    if (st == nullptr || pcm == nullptr || n < 1) return false;
    // The flag describes the latest push alone, so a caller must query it before pushing again.
    st->end_of_speech = false;
    // A frame length below 1 has no whole frame: the push processes nothing.
    if (st->frame_len < 1 || st->frame_len > n) return true;
    const int fl = st->frame_len;
    const int frames = n / fl;  // a trailing part frame is dropped
    const float thr = (float)st->threshold;
    for (int f = 0; f < frames; ++f) {
        const int16_t* x = pcm + (size_t)f * (size_t)fl;
        double energy = 0.0;
        // Summed in double, because one full-scale sample squared is already 2^30 and a 32-bit
        // integer sum would overflow after two of them.
        for (int i = 0; i < fl; ++i) energy += (double)x[i] * (double)x[i];
        // The root mean square stays on the scale of the 16-bit samples, and the threshold is
        // compared on that scale.
        const float rms = (float)std::sqrt(energy / fl);
        if (rms >= thr) {
            st->speech_run += 1;
            st->silence_run = 0;
            // Speech begins after enough loud frames without a quiet one between them. With
            // min_speech_frames at 3, the third loud frame sets it.
            if (!st->in_speech && st->speech_run >= st->min_speech_frames) st->in_speech = true;
        } else {
            st->silence_run += 1;
            if (st->in_speech) {
                // Short pauses do not end speech: with hangover_frames at 2, one quiet frame is
                // bridged and the second in a row ends it. A loud frame in between restarts the
                // count.
                if (st->silence_run >= st->hangover_frames) {
                    st->in_speech = false;
                    // Stays set for the rest of this push, even if later frames start speech
                    // again.
                    st->end_of_speech = true;
                    st->speech_run = 0;
                }
            } else {
                // Before speech has begun, a single quiet frame discards the loud frames counted
                // so far, so isolated clicks do not add up.
                st->speech_run = 0;
            }
        }
    }
    return true;
}

// Clears the counters and flags but keeps the thresholds and frame length, so the state can serve
// a new recording.
void stt_vad_reset(SttVadState* st) {
    if (st == nullptr) return;
    st->speech_run = 0;
    st->silence_run = 0;
    st->in_speech = false;
    st->end_of_speech = false;
}

void stt_vad_free(SttVadState* st) { delete st; }

// Reports the state after the last whole frame pushed; a null state counts as no speech.
bool stt_vad_is_speech(const SttVadState* st) { return st != nullptr && st->in_speech; }

bool stt_vad_is_end_of_speech(const SttVadState* st) { return st != nullptr && st->end_of_speech; }
