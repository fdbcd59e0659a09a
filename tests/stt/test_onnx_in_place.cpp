// The model rewritten for in-place weights, on protobuf bytes assembled here field by field: what
// must move (a large raw_data, by the exact place it lies in the file), what must stay byte for
// byte, and what the reader must refuse whole.
#include <gtest/gtest.h>

#include <string>

#include "onnx_in_place.h"

namespace {

// Base-128 encoding, low seven bits first, with the top bit set on each byte but the last: 300
// becomes AC 02. The loop tests at its end so that 0 still yields one byte.
std::string varint(uint64_t v) {
    std::string s;
    do {
        unsigned char b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        s.push_back((char)b);
    } while (v);
    return s;
}
// A field's tag: the number shifted past three bits of wire type, so key(9, 2) is the byte 4A.
std::string key(int number, int wire) { return varint((uint64_t)number << 3 | wire); }
std::string vfield(int number, uint64_t v) { return key(number, 0) + varint(v); }
// The length prefix is computed from the payload, so nested messages must be built from the inside
// out.
std::string bfield(int number, const std::string& payload) { return key(number, 2) + varint(payload.size()) + payload; }
std::string entry(const char* k, const std::string& v) { return bfield(13, bfield(1, k) + bfield(2, v)); }

// TensorProto: dims 4 x n/4, FLOAT, name, then the payload field(s) given.
std::string tensor_head(const char* name, size_t n) {
    // A FLOAT takes 4 bytes, so the dims 4 and n / 16 describe exactly n bytes: 8192 gives 4 x 512
    // values. n has to be a multiple of 16.
    return vfield(1, 4) + vfield(1, n / 16) + vfield(2, 1) + bfield(8, name);
}
std::string raw(size_t n, char fill) { return std::string(n, fill); }

// ModelProto: ir_version, producer name, graph {node, initializers..., graph name}, opset.
const std::string kNode = bfield(1, bfield(1, "x") + bfield(2, "y") + bfield(4, "Relu"));
// pad lengthens the producer name, which lies before the graph, and so pushes the weights further
// into the file. While the name stays under 128 bytes its length prefix is one byte, and each pad
// character moves them by exactly one.
std::string model_of(const std::string& initializers, const std::string& pad = "") {
    const std::string graph = kNode + initializers + bfield(2, "g");
    return vfield(1, 8) + bfield(2, "fx" + pad) + bfield(7, graph) + bfield(8, vfield(2, 17));
}

// Returns how many tensors were moved. An alignment of 1 accepts any offset, so by default only
// the size decides.
size_t rewrite(const std::string& m, std::string* out, size_t min_bytes = 4096, size_t align = 1) {
    return onnx_external_in_place((const unsigned char*)m.data(), m.size(), "m.onnx", min_bytes, align, out);
}

TEST(onnx_in_place, LargeRawDataBecomesAReferenceToItsPlaceInTheFile) {
    const std::string big = raw(8192, 'B'), small = raw(64, 's');
    const std::string t_big = tensor_head("big", 8192) + bfield(9, big) + bfield(12, "doc");
    const std::string t_small = tensor_head("small", 64) + bfield(9, small);
    const std::string m = model_of(bfield(5, t_big) + bfield(5, t_small));
    // The payload is the only run of 'B' this long, so the search gives its true offset. The
    // reference must carry this offset in the input file, not a place in the shorter rewritten
    // model.
    const size_t at = m.find(big);
    ASSERT_NE(at, std::string::npos);

    // The same tensor without its raw_data, every other field in its order, then the reference.
    const std::string t_moved = tensor_head("big", 8192) + bfield(12, "doc") + entry("location", "m.onnx") +
                                entry("offset", std::to_string(at)) + entry("length", "8192") + vfield(14, 1);
    std::string out;
    EXPECT_EQ(rewrite(m, &out), 1u);
    // Comparing every byte also checks that the lengths of the enclosing tensor and graph were
    // recomputed, and that the 64-byte tensor, below the 4096 minimum, kept its data.
    EXPECT_EQ(out, model_of(bfield(5, t_moved) + bfield(5, t_small)));
}

TEST(onnx_in_place, WhatStaysAndWhatIsRefused) {
    const std::string big = raw(4096, 'B');
    const std::string head = tensor_head("w", 4096);
    // The base of most cases: its payload is exactly the 4096 minimum, so it moves at 4096 and
    // stays at 4097. Only 7 bytes follow the payload (graph name and opset), so cutting 100 off
    // the end leaves it 93 bytes short.
    const std::string fine = model_of(bfield(5, head + bfield(9, big)));
    struct Case {
        const char* what;
        std::string model;
        size_t min_bytes, align;
    } cases[] = {
        {"raw_data one byte short of the minimum", fine, 4097, 1},
        {"already external", model_of(bfield(5, head + bfield(9, big) + vfield(14, 1))), 4096, 1},
        {"external data entries", model_of(bfield(5, head + bfield(9, big) + entry("location", "x"))), 4096, 1},
        {"two raw_data fields", model_of(bfield(5, head + bfield(9, big) + bfield(9, big))), 4096, 1},
        {"values in float_data, not raw_data", model_of(bfield(5, head + bfield(4, big))), 4096, 1},
        {"initializer of a subgraph (inside a node)",
         vfield(1, 8) + bfield(7, bfield(1, bfield(5, bfield(6, bfield(5, head + bfield(9, big)))))), 4096, 1},
        {"truncated inside the raw_data", fine.substr(0, fine.size() - 100), 4096, 1},
        {"a group field", key(1, 3) + fine, 4096, 1},
        {"a varint of eleven bytes", key(1, 0) + std::string(10, '\xff') + "\x01" + fine, 4096, 1},
        {"a length past the end", fine + key(9, 2) + varint(1000), 4096, 1},
        {"field number 0", std::string("\x00\x01", 2) + fine, 4096, 1},
        {"empty", "", 4096, 1},
    };
    for (const Case& c : cases) {
        // Starts non-empty to prove that a result of 0 also clears the output, leaving no old
        // model for a caller to pick up.
        std::string out = "stale";
        EXPECT_EQ(rewrite(c.model, &out, c.min_bytes, c.align), 0u) << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
    }
    std::string out;
    // The control: without it, a rewriter that moved nothing at all would pass every case above.
    EXPECT_EQ(rewrite(fine, &out), 1u) << "the unchanged model of the cases above moves";
}

TEST(onnx_in_place, AnOffsetOffTheAlignmentStays) {
    const std::string big = raw(4096, 'B');
    const std::string t = bfield(5, tensor_head("w", 4096) + bfield(9, big));
    // Four pads give four consecutive offsets, so exactly one is a multiple of 4 and must move,
    // whatever the headers before it add up to.
    for (int pad = 0; pad < 4; ++pad) {
        const std::string m = model_of(t, std::string(pad, '.'));
        const size_t at = m.find(big);
        std::string out;
        EXPECT_EQ(rewrite(m, &out, 4096, 4), at % 4 == 0 ? 1u : 0u) << "offset " << at;
    }
}

}  // namespace
