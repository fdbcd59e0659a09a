// The arm64 build's logits (NEON four-accumulator order and the sequential order) against the
// numpy reference's exact bits. Cross-compiled for aarch64 and run under qemu when both are
// installed; ggml is not built for arm64 here, so the program links with its ggml references
// unresolved and only ever calls cp_head_logits. Built with -ffp-contract=fast on purpose: the
// orders must hold whatever the compiler's contraction default.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cp_inference.h"

static bool read_all(const std::string& path, float* dst, size_t n) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    const bool ok = std::fread(dst, 4, n, f) == n;
    std::fclose(f);
    return ok;
}

int main() {
    const char* root = std::getenv("YDRELA_FIXTURES");
    const std::string d = std::string(root ? root : "") + "/cp-v1/";
    std::vector<float> y(1024), head((size_t)15 * 2048 * 1024), seq(2 * 2048), four(2 * 2048), got(2048);
    if (!read_all(d + "logits_y.f32", y.data(), y.size()) || !read_all(d + "logits_seq.f32", seq.data(), seq.size()) ||
        !read_all(d + "logits_four_acc.f32", four.data(), four.size()) ||
        !read_all(d + "cp_heads.bin", head.data(), head.size())) {
        std::printf("cannot read the fixture in %s\n", d.c_str());
        return 1;
    }
    int failed = 0, passed = 0;
    const int heads_j[2] = {0, 14};
    for (int k = 0; k < 2; ++k) {
        for (int order = 0; order < 2; ++order) {
            ydrela::tts::cp_head_logits(y.data(), head.data() + (size_t)heads_j[k] * 2048 * 1024, 2048, got.data(), order == 1);
            const float* want = (order ? four : seq).data() + (size_t)k * 2048;
            const bool same = std::memcmp(got.data(), want, 2048 * 4) == 0;
            std::printf("head %d %s: %s\n", heads_j[k], order ? "four-acc (NEON)" : "sequential", same ? "bit-exact" : "MISMATCH");
            (same ? passed : failed)++;
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
