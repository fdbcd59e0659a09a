// ggml's GGUF reader as our set-up patches it: malformed headers fail the open, in both modes,
// before any memory is set aside for what they declare.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "ggml.h"
#include "gguf.h"

namespace {

struct Opened {
    bool ok = false;
    int64_t n_tensors = -1;
    int64_t n_kv = -1;
};

Opened open_gguf(const std::string& path, bool no_alloc) {
    ggml_context* meta = nullptr;
    gguf_init_params p = {no_alloc, &meta};
    gguf_context* g = gguf_init_from_file(path.c_str(), p);
    Opened r;
    if (g) {
        r = {true, gguf_get_n_tensors(g), gguf_get_n_kv(g)};
        gguf_free(g);
    }
    ggml_free(meta);
    return r;
}

// Header of a version-3 file with no tensor and one string value of declared length `len`,
// followed by `body` (the bytes actually present).
std::string write_string_kv(const std::string& path, uint64_t len, const std::string& body) {
    std::string b("GGUF", 4);
    auto put = [&](const void* p, size_t n) { b.append((const char*)p, n); };
    const uint32_t version = 3, type_string = 8;
    const int64_t n_tensors = 0, n_kv = 1;
    const uint64_t key_len = 1;
    put(&version, 4), put(&n_tensors, 8), put(&n_kv, 8), put(&key_len, 8), b += "a";
    put(&type_string, 4), put(&len, 8), b += body;
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
    return path;
}

}  // namespace

TEST(gguf_reader, malformed_files_fail_the_open) {
    ggml_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    struct Case {
        const char* file;
        bool ok_meta;   // descriptions only (no_alloc)
        bool ok_data;   // descriptions and the data read into memory
    } cases[] = {
        {"empty_key.gguf", false, false},
        {"string_2p51.gguf", false, false},
        {"string_near_2p64.gguf", false, false},
        {"string_array_gb.gguf", false, false},
        {"u8_array_gb.gguf", false, false},
        {"alignment_not_u32.gguf", false, false},
        {"bytes_overflow.gguf", false, false},
        // the consumer of descriptions checks the data against the file itself
        {"blob_beyond_file.gguf", true, false},
        {"short_tensor_type.gguf", false, false},
        // a zero extent makes an empty tensor, not a division by zero
        {"zero_extent.gguf", true, true},
        // ... nor a way around the bound on the other extents
        {"zero_extent_huge_others.gguf", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = std::string(YDRELA_FUZZ_CORPUS) + "/gguf/" + c.file;
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        EXPECT_EQ(open_gguf(path, true).ok, c.ok_meta);
        EXPECT_EQ(open_gguf(path, false).ok, c.ok_data);
    }
}

TEST(gguf_reader, string_length_bounded_by_the_bytes_left) {
    ggml_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    const std::string dir = testing::TempDir();
    struct Case {
        uint64_t declared;
        std::string present;
        bool ok;
    } cases[] = {
        {3, "xyz", true},
        {4, "xyz", false},
        {0, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.declared);
        const std::string path = write_string_kv(dir + "gguf_str.gguf", c.declared, c.present);
        const Opened o = open_gguf(path, true);
        EXPECT_EQ(o.ok, c.ok);
        if (c.ok) EXPECT_EQ(o.n_kv, 1);
        std::remove(path.c_str());
    }
}
