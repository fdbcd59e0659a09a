#pragma once
// Text across JNI. Java's GetStringUTFChars/NewStringUTF speak *modified* UTF-8: characters beyond
// U+FFFF as two 3-byte surrogates, NUL as C0 80. The engines speak standard UTF-8, and the JVM
// aborts (CheckJNI) or garbles bytes that are not modified UTF-8, so text is converted both ways.
// Header-only with internal linkage: the language-model bridge is delivered as a lone object file
// that must export nothing but its JNI functions.
#include <cstddef>
#include <cstring>
#include <string>

// Modified UTF-8 from the JVM to standard UTF-8: surrogate pairs joined into one 4-byte
// character, C0 80 back to NUL, and a surrogate without its partner (Java strings may hold one)
// as U+FFFD; *lone, when given, tells whether that happened.
static inline std::string yd_modified_to_utf8(const char* s, bool* lone = nullptr) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    const size_t n = std::strlen(s);
    out.reserve(n);
    if (lone) *lone = false;
    // ED A0-BF xx: a surrogate, high (A0-AF) or low (B0-BF)
    auto surrogate = [&](size_t k, unsigned hi_bits) {
        return k + 2 < n && p[k] == 0xED && (p[k + 1] & 0xF0) == hi_bits && (p[k + 2] & 0xC0) == 0x80;
    };
    for (size_t i = 0; i < n;) {
        if (p[i] == 0xC0 && i + 1 < n && p[i + 1] == 0x80) {
            out.push_back('\0');
            i += 2;
            continue;
        }
        if (surrogate(i, 0xA0) && surrogate(i + 3, 0xB0)) {
            const unsigned hi = 0xD000u | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
            const unsigned lo = 0xD000u | ((p[i + 4] & 0x3Fu) << 6) | (p[i + 5] & 0x3Fu);
            const unsigned cp = 0x10000u + ((hi - 0xD800u) << 10) + (lo - 0xDC00u);
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            i += 6;
            continue;
        }
        if (surrogate(i, 0xA0) || surrogate(i, 0xB0)) {
            out += "\xEF\xBF\xBD";
            if (lone) *lone = true;
            i += 3;
            continue;
        }
        out.push_back(static_cast<char>(p[i]));
        ++i;
    }
    return out;
}

// Standard UTF-8 to the modified UTF-8 NewStringUTF reads: supplementary characters as surrogate
// pairs, NUL as C0 80, and U+FFFD for every byte that does not start a well-formed sequence (a
// generation cut inside a character, a stray byte).
static inline std::string yd_utf8_to_modified(const std::string& in) {
    auto put3 = [](std::string& out, unsigned cp) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    };
    std::string out;
    out.reserve(in.size() + 8);
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
    for (size_t i = 0; i < n;) {
        const unsigned b = p[i];
        if (b == 0) {
            out += "\xC0\x80";
            i += 1;
        } else if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            i += 1;
        } else if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
            out.append(in, i, 2);
            i += 2;
        } else if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2) && !(b == 0xE0 && p[i + 1] < 0xA0) &&
                   !(b == 0xED && p[i + 1] >= 0xA0)) {
            out.append(in, i, 3);
            i += 3;
        } else if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3) &&
                   !(b == 0xF0 && p[i + 1] < 0x90) && !(b == 0xF4 && p[i + 1] >= 0x90)) {
            const unsigned cp =
                ((b & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu);
            const unsigned v = cp - 0x10000u;
            put3(out, 0xD800u + (v >> 10));
            put3(out, 0xDC00u + (v & 0x3FFu));
            i += 4;
        } else {
            put3(out, 0xFFFDu);
            i += 1;
        }
    }
    return out;
}
