// Runs one greedy request on a loaded engine and writes what the numpy reference checks:
//   <prefix>.tokens   int32 prompt ids
//   <prefix>.rows     float32 prefill rows [tokens + 3][hidden]
//   <prefix>.special  float32 tts_special_proj, role_prefix_proj, codec_prefix ([3 + 3 + 7][hidden])
//   <prefix>.logits0  float32 talker logits of the last prefill row (before any control), 3072
//   <prefix>.hidden0  float32 talker hidden state of that row, hidden
// and prints "status n_frames" on stdout. The codes come through YDTTS_DUMP_CODES.
// usage: tts_probe <talker.gguf> <vocab.gguf> <model_dir> <text> <max_frames> <cp_cache 0|1> <prefix>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "llama.h"
#include "tts_engine.h"
#include "yd_f32_table.h"

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s <talker.gguf> <vocab.gguf> <model_dir> <text> <max_frames> <cp_cache> <prefix>\n",
                     argv[0]);
        return 2;
    }
    TtsEngineLoadCfg cfg;
    cfg.talker_gguf = argv[1];
    cfg.vocab_gguf = argv[2];
    cfg.dump_dir = argv[3];
    cfg.n_threads = 2;
    cfg.cp_cache = std::atoi(argv[6]) != 0;
    TtsEngine* e = tts_engine_load(cfg);
    if (!e) return 1;
    const std::string prefix = argv[7];
    const std::vector<int32_t> tokens = ydrela::tts::yd_tok_encode_tts_prompt(e->tok, argv[4]);
    FILE* f = std::fopen((prefix + ".tokens").c_str(), "wb");
    if (!f) return 1;
    std::fwrite(tokens.data(), 4, tokens.size(), f);
    std::fclose(f);
    std::vector<float> rows;
    if (!tts_engine_prefill_rows(*e, tokens, rows)) return 1;
    yd_write_f32((prefix + ".rows").c_str(), rows.data(), rows.size());
    std::vector<float> special = e->tts_special_proj;
    special.insert(special.end(), e->role_prefix_proj.begin(), e->role_prefix_proj.end());
    special.insert(special.end(), e->codec_prefix.begin(), e->codec_prefix.end());
    yd_write_f32((prefix + ".special").c_str(), special.data(), special.size());

    // The talker alone on the prefill rows (one position per row), so that the reference can
    // measure how far llama.cpp's single precision lies from it.
    {
        const int L = (int)rows.size() / e->hidden_size;
        llama_batch b = llama_batch_init(L, e->hidden_size, 1);
        b.n_tokens = L;
        std::copy(rows.begin(), rows.end(), b.embd);
        for (int i = 0; i < L; ++i) {
            b.pos[i] = i;
            b.n_seq_id[i] = 1;
            b.seq_id[i][0] = 0;
            b.logits[i] = i == L - 1;
        }
        llama_memory_clear(llama_get_memory(e->talker_ctx), true);
        if (e->npe != 1 || llama_decode(e->talker_ctx, b) != 0) return 1;
        yd_write_f32((prefix + ".logits0").c_str(), llama_get_logits_ith(e->talker_ctx, -1), e->talker_n_vocab);
        yd_write_f32((prefix + ".hidden0").c_str(), llama_get_embeddings_ith(e->talker_ctx, -1), e->talker_n_embd);
        llama_batch_free(b);
    }

    TtsSynthesizeCfg s;
    s.text = argv[4];
    const std::string wav = prefix + ".wav";
    s.out_wav = wav.c_str();
    s.max_frames = std::atoi(argv[5]);
    s.seed = 3;
    s.cp_temperature = 0.0f;
    s.cp_top_k = 1;
    s.talker_temperature = 0.0f;
    s.talker_top_k = 1;
    const TtsSynthesizeResult r = tts_engine_synthesize(e, s);
    std::printf("%d %d\n", r.status, r.n_frames);
    tts_engine_free(e);
    return 0;
}
