// The decoder program's codes file, through the program itself (its main is compiled in under
// another name): size against frame count, range of every code, then the hand-over to a decoder
// whose file is missing, so that each input ends there (decoding itself is fuzz_decoder_load's).
#include <string>

#include "fuzz_file.h"

int ydrela_decoder_morrab_main(int argc, char** argv);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_ggml();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string codes = fuzz_write_file(data, size, "codes.bin");
    std::string model = fuzz_work_dir() + "/no_decoder.gguf";
    // the first byte picks between a frame count that fits the size and one that does not
    std::string frames = std::to_string(size / 64 + (size && (data[0] & 1) && (size % 64) ? 1 : 0));
    std::string wav = fuzz_work_dir() + "/out.wav";
    std::string prog = "ydrela_decoder_morrab";
    char* argv[] = {&prog[0], &model[0], const_cast<char*>(codes.c_str()), &frames[0], &wav[0], nullptr};
    ydrela_decoder_morrab_main(5, argv);
    return 0;
}
