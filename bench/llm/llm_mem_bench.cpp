// Resident memory of the language-model bridge, split as the kernel counts it (RssAnon: the
// process's own; RssFile: file pages the system can drop and read again), after load and at the
// peak of a request, against the size of the GGUF file. The bridge is called through its JNI entry
// points with a JNIEnv that needs no VM (tests/llm/fake_jni.h).
//
//   llm_mem_bench <model.gguf> [n_ctx] [rows]
//
// The request feeds `rows` embedding rows (prefillEmbeds, then decodeEmbed of a few rows more when
// the model has a vocabulary), which needs no tokenizer. Figures are MiB grown since the start.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_jni.h"
#include "llama.h"
#include "yd_clock.h"
#include "yd_rss.h"
#include "ydrela_engine_jni.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <model.gguf> [n_ctx] [rows]\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const int n_ctx = argc > 2 ? std::atoi(argv[2]) : 512;
    const int rows = argc > 3 ? std::atoi(argv[3]) : 16;
    struct stat st;
    const double file_mib = stat(path.c_str(), &st) == 0 ? st.st_size / 1048576.0 : -1;
    const double a0 = yd_status_mib("RssAnon"), f0 = yd_status_mib("RssFile");

    FakeJni jni;
    const double t0 = yd_now_s();
    const jlong h = Java_com_ydrela_llm_EngineJni_load(jni.env(), nullptr, jni.str(path), n_ctx);
    const double t_load = yd_now_s() - t0;
    if (!h) return 1;
    const double a_load = yd_status_mib("RssAnon") - a0, f_load = yd_status_mib("RssFile") - f0;

    const int n_embd = Java_com_ydrela_llm_EngineJni_nEmbd(jni.env(), nullptr, h);
    const int n_vocab = Java_com_ydrela_llm_EngineJni_nVocab(jni.env(), nullptr, h);
    std::vector<float> flat((size_t)rows * n_embd);
    for (size_t i = 0; i < flat.size(); ++i) flat[i] = 0.05f * (float)std::sin(0.37 * (double)i);
    FakeFloats in(flat), hidden(std::vector<float>((size_t)n_embd)), row(std::vector<float>(flat.begin(), flat.begin() + n_embd)),
        logits(std::vector<float>((size_t)(n_vocab > 0 ? n_vocab : 1)));

    YdRssPeak peak;
    peak.start();
    const double t1 = yd_now_s();
    int status = Java_com_ydrela_llm_EngineJni_prefillEmbeds(jni.env(), nullptr, h, jarr(in), rows, jarr(hidden));
    int decoded = 0;
    for (; status == 0 && n_vocab > 0 && decoded < 4; ++decoded)
        status = Java_com_ydrela_llm_EngineJni_decodeEmbed(jni.env(), nullptr, h, jarr(row), jarr(logits), jarr(hidden));
    const double t_req = yd_now_s() - t1;
    peak.stop();
    const double a_after = yd_status_mib("RssAnon") - a0, f_after = yd_status_mib("RssFile") - f0;
    Java_com_ydrela_llm_EngineJni_free(jni.env(), nullptr, h);
    const double a_free = yd_status_mib("RssAnon") - a0, f_free = yd_status_mib("RssFile") - f0;

    std::printf("model: %s, %.1f MiB; n_ctx %d; n_embd %d; vocabulary %d\n", path.c_str(), file_mib, n_ctx, n_embd,
                n_vocab);
    std::printf("| MiB grown | RssAnon | RssFile |\n|---|---|---|\n");
    std::printf("| after load | %.0f | %.0f |\n", a_load, f_load);
    std::printf("| peak of the request | %.0f | %.0f |\n", peak.anon - a0, peak.file - f0);
    std::printf("| after it | %.0f | %.0f |\n", a_after, f_after);
    std::printf("| after free | %.0f | %.0f |\n", a_free, f_free);
    std::printf("load %.2f s; request (%d rows, %d single rows) %.2f s, status %d\n", t_load, rows, decoded, t_req,
                status);
    return status == 0 ? 0 : 1;
}
