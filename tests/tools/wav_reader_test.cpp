// The recognition tools' WAV reader: what it accepts, what it refuses and which line it prints.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "read_wav_pcm16.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// Appends the low 16 bits of v, least significant byte first, as RIFF stores its numbers. Higher
// bits are dropped.
void put16(Bytes& b, unsigned v) {
    b.push_back(v & 0xff);
    b.push_back((v >> 8) & 0xff);
}
// Same byte order for 32 bits: 16000 (0x3E80) becomes 80 3E 00 00.
void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xff);
}
// The declared size is written as given, whatever the body holds, so a case can announce more
// bytes than it supplies. No pad byte is added after an odd body; a case that needs one appends
// it. id must have at least four characters.
Bytes chunk(const char* id, const Bytes& body, uint32_t declared) {
    Bytes b(id, id + 4);
    put32(b, declared);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
Bytes chunk(const char* id, const Bytes& body) { return chunk(id, body, (uint32_t)body.size()); }
// Builds the 16-byte PCM layout, then cuts or zero-extends it to len. A len of 14 drops the bits
// field, which comes last; 18 adds two zero bytes. Mono 16-bit at 16000 Hz gives a byte rate of
// 32000 and a block size of 2.
Bytes fmt_body(unsigned channels, uint32_t rate, unsigned bits, size_t len = 16) {
    Bytes b;
    put16(b, 1);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * channels * bits / 8);
    put16(b, channels * bits / 8);
    put16(b, bits);
    b.resize(len, 0);
    return b;
}
// The mask keeps the two's complement pattern of negative values: -2 becomes 0xFFFE, stored as FE
// FF.
Bytes samples(std::initializer_list<int> v) {
    Bytes b;
    for (int s : v) put16(b, (unsigned)(s & 0xffff));
    return b;
}
// The RIFF size counts "WAVE" and the bytes really present in the chunks, not the 8 header bytes
// before it. It therefore stays true even when a chunk declares more than it holds.
Bytes riff(std::initializer_list<Bytes> chunks) {
    Bytes body{'W', 'A', 'V', 'E'};
    for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
    Bytes b{'R', 'I', 'F', 'F'};
    put32(b, (uint32_t)body.size());
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
// The left operand is taken by value and extended. Bytes joined this way are counted in no size
// already written, which suits pad bytes and a cut-off chunk header.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The format fields are compared for refused files too, so they hold what the reader had parsed
// when it gave up.
struct Case {
    const char* name;
    Bytes file;
    bool ok;
    std::string err;  // exact stderr
    int channels, rate, bits;
    std::vector<int16_t> pcm;  // expected samples when ok
};

// The two %d take the channel count, then the bits per sample. The expected lines in the table
// spell out the result and must change with it.
const char* kFmtLine = "WAV mono 16-bit attendu (ch=%d bps=%d)\n";

// mkstemp writes the chosen name into path, hence a writable array. fclose also closes fd, which
// the stream took over. The caller removes the file.
std::string write_tmp(const Bytes& b) {
    char path[] = "/tmp/tools_wav_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    FILE* f = fdopen(fd, "wb");
    if (!b.empty()) fwrite(b.data(), 1, b.size(), f);
    fclose(f);
    return path;
}

// Refusals differ in what they print: a data chunk without one whole sample fails silently, while
// a missing data chunk prints the format line even when the format is right. Data placed before
// fmt reports zeros because nothing has been parsed yet. In the short file, 8 declared bytes make
// 4 samples and the 2 absent ones read as 0.
std::vector<Case> cases() {
    const Bytes mono16 = fmt_body(1, 16000, 16);
    // The size field says 5 but 6 bytes follow; a reader that did not skip the pad byte would look
    // for the next chunk id one byte early.
    Bytes list_odd = chunk("LIST", Bytes{'I', 'N', 'F', 'O', 'x'}) + Bytes{0};  // odd size, pad byte
    return {
        {"plain", riff({chunk("fmt ", mono16), chunk("data", samples({1, -2, 32767, -32768}))}), true, "", 1, 16000,
         16, {1, -2, 32767, -32768}},
        {"rate_not_checked_8k", riff({chunk("fmt ", fmt_body(1, 8000, 16)), chunk("data", samples({5}))}), true, "", 1,
         8000, 16, {5}},
        {"odd_list_before_fmt_and_data",
         riff({list_odd, chunk("fmt ", mono16), list_odd, chunk("data", samples({7, 8}))}), true, "", 1, 16000, 16,
         {7, 8}},
        {"fmt_18_bytes_extension", riff({chunk("fmt ", fmt_body(1, 16000, 16, 18)), chunk("data", samples({3}))}), true,
         "", 1, 16000, 16, {3}},
        {"odd_data_last_byte_ignored", riff({chunk("fmt ", mono16), chunk("data", samples({9, 10}) + Bytes{0x55})}),
         true, "", 1, 16000, 16, {9, 10}},
        {"short_file_zero_filled", riff({chunk("fmt ", mono16), chunk("data", samples({4, 5}), 8)}), true, "", 1, 16000,
         16, {4, 5, 0, 0}},
        {"stereo", riff({chunk("fmt ", fmt_body(2, 16000, 16)), chunk("data", samples({1, 2}))}), false,
         "WAV mono 16-bit attendu (ch=2 bps=16)\n", 2, 16000, 16, {}},
        {"bits24", riff({chunk("fmt ", fmt_body(1, 16000, 24)), chunk("data", Bytes(6, 0))}), false,
         "WAV mono 16-bit attendu (ch=1 bps=24)\n", 1, 16000, 24, {}},
        {"data_before_fmt", riff({chunk("data", samples({1})), chunk("fmt ", mono16)}), false,
         "WAV mono 16-bit attendu (ch=0 bps=0)\n", 0, 0, 0, {}},
        {"fmt_14_bytes_no_bits", riff({chunk("fmt ", fmt_body(1, 16000, 16, 14)), chunk("data", samples({1}))}), false,
         "WAV mono 16-bit attendu (ch=1 bps=0)\n", 1, 16000, 0, {}},
        {"empty_data", riff({chunk("fmt ", mono16), chunk("data", Bytes{})}), false, "", 1, 16000, 16, {}},
        {"one_byte_data", riff({chunk("fmt ", mono16), chunk("data", Bytes{1}) + Bytes{0}}), false, "", 1, 16000, 16,
         {}},
        {"no_data_chunk", riff({chunk("fmt ", mono16)}), false, "WAV mono 16-bit attendu (ch=1 bps=16)\n", 1, 16000,
         16, {}},
        {"truncated_chunk_header", riff({chunk("fmt ", mono16)}) + Bytes{'d', 'a', 't', 'a', 4, 0}, false,
         "WAV mono 16-bit attendu (ch=1 bps=16)\n", 1, 16000, 16, {}},
        {"not_wave", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '}, false, "not RIFF/WAVE\n", 0, 0, 0, {}},
        {"shorter_than_12", Bytes{'R', 'I', 'F', 'F'}, false, "not RIFF/WAVE\n", 0, 0, 0, {}},
        {"empty_file", Bytes{}, false, "not RIFF/WAVE\n", 0, 0, 0, {}},
    };
}

TEST(tools_wav_reader, AcceptsWhatItCanReadAndRefusesTheRest) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = write_tmp(c.file);
        // A fresh result per case, so no field carries over from the previous file.
        WavPcm16 w;
        testing::internal::CaptureStderr();
        const bool ok = read_wav_pcm16(path.c_str(), kFmtLine, w);
        const std::string err = testing::internal::GetCapturedStderr();
        // Removed before the checks, since a failing ASSERT leaves the test at once.
        remove(path.c_str());
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(w.channels, c.channels);
        EXPECT_EQ(w.bits_per_sample, c.bits);
        EXPECT_EQ(w.sample_rate, c.rate);
        if (c.ok) {
            // Must stop here on a mismatch, because the loop below indexes w.samples up to the
            // expected size.
            ASSERT_EQ(w.n_samples, c.pcm.size());
            for (size_t i = 0; i < c.pcm.size(); ++i) EXPECT_EQ(w.samples[i], c.pcm[i]) << i;
        }
    }
}

TEST(tools_wav_reader, MissingFileAndCallerFormatLine) {
    WavPcm16 w;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_wav_pcm16("/nonexistent/x.wav", kFmtLine, w));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "open /nonexistent/x.wav FAIL\n");

    // The probe passes its own line; only that line differs between the two users.
    const std::string path = write_tmp(riff({chunk("fmt ", fmt_body(1, 16000, 8)), chunk("data", Bytes{1, 2})}));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_wav_pcm16(path.c_str(), "WAV mono 16-bit attendu (got ch=%d bps=%d)\n", w));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WAV mono 16-bit attendu (got ch=1 bps=8)\n");
    remove(path.c_str());
}

// A "data" chunk declaring 4 GiB of samples in a tiny file: the buffer is sized from the declared
// size (2^31 - 1 samples, zero-filled past the file's end), never read out of bounds.
TEST(tools_wav_reader, HugeDeclaredDataSize) {
    // 4294967295 declared bytes halve to 2147483647 samples, the odd byte being dropped, while the
    // file holds two.
    const std::string path =
        write_tmp(riff({chunk("fmt ", fmt_body(1, 16000, 16)), chunk("data", samples({11, 12}), 0xFFFFFFFFu)}));
    WavPcm16 w;
    testing::internal::CaptureStderr();
    const bool ok = read_wav_pcm16(path.c_str(), kFmtLine, w);
    const std::string err = testing::internal::GetCapturedStderr();
    remove(path.c_str());
    // Either outcome passes: a silent success with the full declared length, or a refusal that
    // names the declared size.
    if (ok) {
        EXPECT_EQ(err, "");
        ASSERT_EQ(w.n_samples, 0x7FFFFFFFu);
        EXPECT_EQ(w.samples[0], 11);
        EXPECT_EQ(w.samples[1], 12);
        EXPECT_EQ(w.samples[2], 0);
        // The last index shows that the zero fill reaches the end of the buffer.
        EXPECT_EQ(w.samples[w.n_samples - 1], 0);
    } else {
        EXPECT_EQ(err, "WAV data trop grande (4294967295 octets)\n");
    }
}

}  // namespace
