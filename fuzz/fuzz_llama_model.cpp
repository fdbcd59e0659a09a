// llama.cpp's whole-model load on the CPU (the talker, the language model).
#include "fuzz_file.h"
#include "llama.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_ggml();
    // llama.cpp has a log callback of its own, set here beside ggml's.
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_backend_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz_write_file(data, size, "model.gguf");
    llama_model_params mp = llama_model_default_params();
    // With no layers offloaded, the weights stay in CPU memory even where a GPU back-end is built
    // in.
    mp.n_gpu_layers = 0;
    if (llama_model* m = llama_model_load_from_file(path.c_str(), mp)) llama_model_free(m);
    return 0;
}
