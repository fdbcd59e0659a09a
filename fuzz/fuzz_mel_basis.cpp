// The mel filterbank file, under both fixed configurations.
#include "fuzz_file.h"
#include "ydrela_mel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz_write_file(data, size, "mel_basis.bin");
    std::vector<float> out;
    ydrela_mel::load_mel_basis(path.c_str(), ydrela_mel::config_qwen3_tts_speaker(), out);
    // The same vector goes to both loads, so the second one starts with whatever the first left in
    // it.
    ydrela_mel::load_mel_basis(path.c_str(), ydrela_mel::config_whisper(), out);
    return 0;
}
