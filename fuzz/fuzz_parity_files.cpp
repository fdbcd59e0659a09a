// The parity tools' files: counted float rows and golden codes, and the talker fixture manifest.
#include <cstdio>
#include <vector>

#include "cp_frames.h"
#include "fuzz_file.h"
#include "talker_tools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz_write_file(data, size, "parity.bin");
    for (int per_frame : {CP_FRAME_FLOATS, CP_GOLDEN_COLS}) {
        FILE* f = std::fopen(path.c_str(), "rb");
        int32_t count = 0;
        std::vector<float> rows;
        if (cp_read_count(f, count)) cp_read_exact(f, (uint64_t)count * (uint64_t)per_frame, rows);
        std::fclose(f);
    }
    TalkerManifest m;
    talker_read_manifest(path, false, m);
    talker_read_manifest(path, true, m);
    return 0;
}
