// Tokenizes a list of texts for the Python checks.
//
// usage: tok_dump <vocab.gguf> <raw|special|prompt> <texts.bin>
// texts.bin: per text, u32 byte length then the bytes. Prints one line per text on stdout:
// "ids" followed by the ids, space separated.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ydrela_text_tokenizer.h"

using namespace ydrela::tts;

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: tok_dump <vocab.gguf> <raw|special|prompt> <texts.bin>\n");
        return 2;
    }
    const std::string mode = argv[2];
    YdTextTokenizer tok;
    if (!yd_tok_load(tok, argv[1])) return 1;
    FILE* f = fopen(argv[3], "rb");
    if (!f) return 2;
    uint32_t len = 0;
    while (fread(&len, 4, 1, f) == 1) {
        std::string text(len, '\0');
        if (len > 0 && fread(&text[0], 1, len, f) != len) return 3;
        std::vector<int32_t> ids = mode == "prompt" ? yd_tok_encode_tts_prompt(tok, text)
                                                    : yd_tok_encode(tok, text, mode == "special");
        printf("ids");
        for (int32_t id : ids) printf(" %d", id);
        printf("\n");
    }
    fclose(f);
    yd_tok_free(tok);
    return 0;
}
