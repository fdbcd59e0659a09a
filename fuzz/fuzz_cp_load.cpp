// The code predictor's GGUF through both load functions. The two tables are left out (an empty
// heads file), so every input ends in the table read unless the GGUF part fails first.
#include "cp_inference.h"
#include "fuzz_file.h"
#include "ggml-cpu.h"

using namespace ydrela::tts;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_ggml();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz_write_file(data, size, "cp.gguf");
    const std::string tables = fuzz_write_file(nullptr, 0, "cp_table.bin");
    {
        CPState cp;
        cp_load(cp, path.c_str(), tables.c_str(), tables.c_str());
        cp_free(cp);
    }
    {
        CPState cp;
        cp_load_with_backends(cp, path.c_str(), tables.c_str(), tables.c_str(), {ggml_backend_cpu_init()}, true);
        cp_free(cp);
    }
    return 0;
}
