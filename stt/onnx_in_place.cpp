#include "onnx_in_place.h"

#include <cstdint>
#include <vector>

namespace {

// Field numbers of onnx.proto used here.
constexpr uint32_t kModelGraph = 7;          // ModelProto.graph
constexpr uint32_t kGraphInitializer = 5;    // GraphProto.initializer
constexpr uint32_t kTensorRawData = 9;       // TensorProto.raw_data
constexpr uint32_t kTensorExternalData = 13; // TensorProto.external_data
constexpr uint32_t kTensorDataLocation = 14; // TensorProto.data_location
constexpr uint64_t kLocationExternal = 1;

enum Wire : uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

// One field of a message: its number and wire type, the whole field [begin, end) and, for a
// length-delimited one, its payload [data, end).
struct Field {
    uint32_t number = 0;
    uint32_t wire = 0;
    const unsigned char* begin = nullptr;
    const unsigned char* data = nullptr;
    const unsigned char* end = nullptr;
    uint64_t value = 0;  // a varint's value
};

bool read_varint(const unsigned char*& q, const unsigned char* end, uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (q >= end) return false;
        const unsigned char b = *q++;
        v |= (uint64_t)(b & 0x7F) << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

// The next field of [q, end); false on anything this reader does not follow (groups, a length
// past the end, a malformed varint).
bool next_field(const unsigned char*& q, const unsigned char* end, Field& f) {
    f.begin = q;
    uint64_t key = 0;
    if (!read_varint(q, end, key) || key >> 3 == 0 || key >> 3 > 0x1FFFFFFF) return false;
    f.number = (uint32_t)(key >> 3);
    f.wire = (uint32_t)(key & 7);
    switch (f.wire) {
        case kVarint:
            if (!read_varint(q, end, f.value)) return false;
            break;
        case kFixed64:
            if (end - q < 8) return false;
            q += 8;
            break;
        case kFixed32:
            if (end - q < 4) return false;
            q += 4;
            break;
        case kBytes: {
            uint64_t len = 0;
            if (!read_varint(q, end, len) || len > (uint64_t)(end - q)) return false;
            f.data = q;
            q += len;
            break;
        }
        default:
            return false;
    }
    f.end = q;
    return true;
}

void put_varint(std::string& s, uint64_t v) {
    while (v >= 0x80) {
        s.push_back((char)(v | 0x80));
        v >>= 7;
    }
    s.push_back((char)v);
}

void put_key(std::string& s, uint32_t number, uint32_t wire) { put_varint(s, ((uint64_t)number << 3) | wire); }

void put_bytes(std::string& s, uint32_t number, const std::string& payload) {
    put_key(s, number, kBytes);
    put_varint(s, payload.size());
    s += payload;
}

void put_entry(std::string& s, const char* key, const std::string& value) {
    std::string e;
    put_bytes(e, 1, key);
    put_bytes(e, 2, value);
    put_bytes(s, kTensorExternalData, e);
}

// A TensorProto with its one raw_data turned into a reference to the file; false (nothing
// appended) when it has no raw_data worth moving, more than one, or already lies elsewhere.
bool rewrite_tensor(const unsigned char* base, const Field& t, const std::string& file_name, size_t min_bytes,
                    size_t align, std::string& out) {
    const unsigned char* raw = nullptr;
    size_t raw_len = 0;
    int n_raw = 0;
    const unsigned char* q = t.data;
    Field f;
    while (q < t.end) {
        if (!next_field(q, t.end, f)) return false;
        if (f.number == kTensorRawData && f.wire == kBytes) {
            ++n_raw;
            raw = f.data;
            raw_len = (size_t)(f.end - f.data);
        }
        if (f.number == kTensorExternalData || f.number == kTensorDataLocation) return false;
    }
    const size_t offset = (size_t)(raw - base);
    if (n_raw != 1 || raw_len < min_bytes || offset % align != 0) return false;
    std::string body;
    body.reserve((size_t)(t.end - t.data) - raw_len + 128);
    for (q = t.data; q < t.end;) {
        next_field(q, t.end, f);
        if (f.number != kTensorRawData) body.append((const char*)f.begin, (size_t)(f.end - f.begin));
    }
    put_entry(body, "location", file_name);
    put_entry(body, "offset", std::to_string(offset));
    put_entry(body, "length", std::to_string(raw_len));
    put_key(body, kTensorDataLocation, kVarint);
    put_varint(body, kLocationExternal);
    put_bytes(out, kGraphInitializer, body);
    return true;
}

// Copies the fields of [q, end) into out, passing those numbered `number` (length-delimited) to
// `rewrite`, which appends their replacement or returns false to have them copied as they are.
// False when the message is not followed whole.
template <class Rewrite>
bool copy_message(const unsigned char* q, const unsigned char* end, uint32_t number, std::string& out,
                  Rewrite rewrite) {
    Field f;
    while (q < end) {
        if (!next_field(q, end, f)) return false;
        if (f.number == number && f.wire == kBytes && rewrite(f)) continue;
        out.append((const char*)f.begin, (size_t)(f.end - f.begin));
    }
    return true;
}

}  // namespace

size_t onnx_external_in_place(const unsigned char* p, size_t n, const std::string& file_name, size_t min_bytes,
                              size_t align, std::string* out) {
    out->clear();
    if (p == nullptr || n == 0 || align == 0) return 0;
    size_t moved = 0;
    bool whole = true;
    std::string model;
    const bool ok = copy_message(p, p + n, kModelGraph, model, [&](const Field& g) {
        std::string graph;
        whole = whole && copy_message(g.data, g.end, kGraphInitializer, graph, [&](const Field& t) {
                    const bool r = rewrite_tensor(p, t, file_name, min_bytes, align, graph);
                    moved += r ? 1 : 0;
                    return r;
                });
        put_bytes(model, kModelGraph, graph);
        return true;
    });
    if (!ok || !whole || moved == 0) return 0;
    out->swap(model);
    return moved;
}
