// Resident memory of the recognition engine, split as the kernel counts it (RssAnon: the process's
// own; RssFile: file pages the system can drop and read again), after load and at the peak of a
// request, against the size of the model files.
//
//   stt_mem_bench <model_dir> [n_threads] [language]
//
// The request is a 1 s tone (the fixture pairs hear it as speech). Figures are MiB grown since the
// start of the program (ONNX Runtime's library already loaded). When the model has the extra
// outputs enc_probe / dec_probe (tests/fixtures/gen_whisper.py weights), their bits are printed
// too: computed on the weights, they show the outputs are the same whatever holds the weights.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stt_bench_inputs.h"
#include "stt_engine.h"
#include "yd_clock.h"
#include "yd_rss.h"

namespace {

double file_mib(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size / 1048576.0 : -1;
}

// Bits of a float16 extra output of one encoder run on the tone, and of the first decoder step fed
// from it; -1 when the model has no such output.
void probes(SttEngine& E, const std::vector<int16_t>& pcm, int& enc_bits, int& dec_bits) {
    enc_bits = dec_bits = -1;
    Bound b = bind_inputs(E, pcm);
    for (size_t k = 0; k < E.enc_out_names.size(); ++k)
        if (E.enc_out_names[k] == "enc_probe") enc_bits = *b.enc[k].GetTensorData<uint16_t>();
    *b.token = 50258;
    *b.position = 0;
    b.mask[199] = 0;
    std::vector<Ort::Value> dec = E.decoder->Run(Ort::RunOptions{nullptr}, E.dec_in_ptrs.data(), b.values.data(),
                                                 b.values.size(), E.dec_out_ptrs.data(), E.dec_out_ptrs.size());
    for (size_t k = 0; k < E.dec_out_names.size(); ++k)
        if (E.dec_out_names[k] == "dec_probe") dec_bits = *dec[k].GetTensorData<uint16_t>();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <model_dir> [n_threads] [language]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int n_threads = argc > 2 ? std::atoi(argv[2]) : 2;
    const char* language = argc > 3 ? argv[3] : "en";
    const double a0 = yd_status_mib("RssAnon"), f0 = yd_status_mib("RssFile");

    SttEngineLoadCfg lc;
    lc.model_dir = dir.c_str();
    lc.n_threads = n_threads;
    const double t0 = yd_now_s();
    SttEngine* e = stt_engine_load(lc);
    const double t_load = yd_now_s() - t0;
    if (!e) return 1;
    const double a_load = yd_status_mib("RssAnon") - a0, f_load = yd_status_mib("RssFile") - f0;

    std::vector<int16_t> pcm(16000);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = (int16_t)std::lrint(8000.0 * std::sin(2 * M_PI * 440.0 * i / 16000.0));
    SttTranscribeCfg tc;
    tc.pcm = pcm.data();
    tc.n_samples = (int32_t)pcm.size();
    tc.language = language;

    YdRssPeak peak;
    peak.start();
    const double t1 = yd_now_s();
    SttTranscribeResult r = stt_engine_transcribe(e, tc);
    const double t_first = yd_now_s() - t1;
    peak.stop();
    if (r.code != 0) {
        std::fprintf(stderr, "transcribe code %d\n", r.code);
        return 1;
    }
    const double a_after = yd_status_mib("RssAnon") - a0, f_after = yd_status_mib("RssFile") - f0;
    const double t2 = yd_now_s();
    SttTranscribeResult r2 = stt_engine_transcribe(e, tc);
    const double t_second = yd_now_s() - t2;
    int enc_bits = -1, dec_bits = -1;
    probes(*e, pcm, enc_bits, dec_bits);
    stt_engine_free(e);

    std::printf("model: encoder %.1f MiB, decoder %.1f MiB; threads %d; language %s\n",
                file_mib(dir + "/HfWhisperEncoder.onnx"), file_mib(dir + "/HfWhisperDecoder.onnx"), n_threads,
                language);
    std::printf("| MiB grown | RssAnon | RssFile |\n|---|---|---|\n");
    std::printf("| after load | %.0f | %.0f |\n", a_load, f_load);
    std::printf("| peak of the first request | %.0f | %.0f |\n", peak.anon - a0, peak.file - f0);
    std::printf("| after it | %.0f | %.0f |\n", a_after, f_after);
    std::printf("load %.2f s, first request %.2f s (enc %d ms, dec %d ms), second %.2f s\n", t_load, t_first,
                r.enc_ms, r.dec_ms, t_second);
    std::printf("transcript \"%s\" (%d tokens, second request %s); enc_probe 0x%04x dec_probe 0x%04x\n",
                r.text.c_str(), r.n_tokens, r2.text == r.text ? "same" : "DIFFERENT", enc_bits & 0xFFFF,
                dec_bits & 0xFFFF);
    return 0;
}
