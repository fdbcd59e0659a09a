// Code predictor against the numpy reference (tests/reference/cp_ref.py, goldens made by
// tests/fixtures/gen_cp.py): codes of both paths, logit bits of both orders, loads and failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cp_inference.h"
#include "ggml-cpu.h"
#include "scoped_env.h"

using namespace ydrela::tts;

namespace {

// Drives the code predictor through loading, prediction and release, and compares codes, logit
// bits, tensor types and standard error text with recorded values. A test picks a loader with
// Load, fills a CPState, predicts frames read by read_frames and ends with cp_free, which must
// also work after a failed load. Switches are environment variables held by ScopedEnv, so the
// scope of each one decides whether loading, prediction or both can see it. The last group runs
// only when a stub device library is configured, and covers weights and caches outside host
// memory.
constexpr size_t kTableBytes = 125829120;

// An empty name gives the folder itself with its trailing slash, which read_frames and
// load_fixture rely on, since they append file names directly.
std::string fx(const std::string& name) {
    const char* root = std::getenv("YDRELA_FIXTURES");
    return std::string(root ? root : "") + "/cp-v1/" + name;  // version of gen_cp.py
}


// T stays 0 when the files cannot be opened, so callers assert T > 0 before they index either
// vector.
struct Frames {
    int T = 0;
    // Frame i starts at i * 2048: its hidden vector comes first and its emb0 1024 floats later.
    std::vector<float> input;  // T x [hidden 1024, emb0 1024]
    // The code of codebook j + 1 in frame i is at i * 16 + 1 + j; for frame 2 and j = 0 that is
    // index 33.
    std::vector<int32_t> golden;  // T x 16, column 0 unused
};

// Each file is a 32-bit frame count followed by its rows. Checks are EXPECT rather than ASSERT
// because a fatal assertion can only return from a void function; a failed open therefore returns
// an empty Frames for the caller to catch.
Frames read_frames(const std::string& dir) {
    Frames f;
    FILE* in = std::fopen((dir + "input.bin").c_str(), "rb");
    FILE* g = std::fopen((dir + "golden.bin").c_str(), "rb");
    EXPECT_TRUE(in && g) << dir;
    if (!in || !g) return f;
    int32_t G = 0;
    EXPECT_EQ(std::fread(&f.T, 4, 1, in), 1u);
    EXPECT_EQ(std::fread(&G, 4, 1, g), 1u);
    // Both vectors are sized from the input's count, so a golden file made for another number of
    // frames has to be reported here.
    EXPECT_EQ(G, f.T);
    f.input.resize((size_t)f.T * 2048);
    f.golden.resize((size_t)f.T * 16);
    EXPECT_EQ(std::fread(f.input.data(), 4, f.input.size(), in), f.input.size());
    EXPECT_EQ(std::fread(f.golden.data(), 4, f.golden.size(), g), f.golden.size());
    std::fclose(in);
    std::fclose(g);
    return f;
}

// cpu goes through cp_load; the other two go through cp_load_with_backends and differ only in
// YDTTS_CP_SCHED. The numeric values 0, 1 and 2 appear in the trace messages.
enum class Load { cpu, backends, sched };

// Common entry to both loaders. The CPU backend made here is not freed here: it enters the
// record's list, which cp_free empties.
bool load(CPState& cp, Load how, const std::string& gguf, const std::string& heads, const std::string& embs) {
    if (how == Load::cpu) return cp_load(cp, gguf.c_str(), heads.c_str(), embs.c_str());
    // For Load::backends the variable is removed rather than left alone, so a value inherited from
    // the shell cannot turn the scheduler on. It is restored when this function returns, so only
    // the load sees it.
    ScopedEnv sched("YDTTS_CP_SCHED", how == Load::sched ? "1" : nullptr);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, 2);
    return cp_load_with_backends(cp, gguf.c_str(), heads.c_str(), embs.c_str(), {cpu}, true);
}

bool load_fixture(CPState& cp, Load how, const std::string& dir) {
    return load(cp, how, dir + "cp_f16.gguf", dir + "cp_heads.bin", dir + "cp_codec_embs.bin");
}

// Fills the whole cache with NaN: any read of a position the current frame has not written
// turns the logits into NaN and the codes into garbage.
void poison_cache(CPState& cp) {
    // 16384 floats, or 65536 bytes, go into each key and value tensor of the five layers, so those
    // tensors must be at least that large. If the cache shape changes, this count must follow, or
    // part of the cache would keep real values.
    std::vector<float> nan(128 * 8 * 16, std::nanf(""));
    for (int l = 0; l < 5; ++l) {
        for (ggml_tensor* t : {cp.k_cache[l], cp.v_cache[l]}) {
            ASSERT_NE(t, nullptr);
            // A tensor with a backend buffer may not be addressable by the CPU, so it is written
            // through the backend; one without a buffer is plain memory.
            if (t->buffer) ggml_backend_tensor_set(t, nan.data(), 0, nan.size() * 4);
            else std::memcpy(t->data, nan.data(), nan.size() * 4);
        }
    }
}

// The sampler's generator replayed step by step, to predict its state after a known number of
// draws. From 1, one step gives 270369; zero would stay zero for ever, and times = 0 returns x
// unchanged.
uint32_t xorshift(uint32_t x, int times) {
    for (int i = 0; i < times; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
    }
    return x;
}

// --- codes against the reference ----------------------------------------------------------

struct ParityCase {
    // Becomes part of the gtest name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    bool cached;
    Load how;
    bool keep_f16;
    bool sequential;  // YDTTS_CP_NO_NEON=1 (cached path only)
    bool penalty;     // the penalised goldens of pen/, repetition penalty 1.5
};

// Carries a ParityCase into the test body; it needs no set-up of its own because each case builds
// and frees its own record.
class cp_parity : public ::testing::TestWithParam<ParityCase> {};

// Runs one combination of path, loader, precision and summation order over the recorded frames.
// All combinations without the penalty share one set of goldens, so a change in speed or storage
// may not change a code.
TEST_P(cp_parity, codes_match_reference) {
    const ParityCase& c = GetParam();
    // Both switches live until the test returns, so the load and every prediction see the same
    // setting. A false flag unsets the variable, whatever the shell had.
    ScopedEnv keep("YDTTS_CP_KEEP_F16", c.keep_f16 ? "1" : nullptr);
    ScopedEnv order("YDTTS_CP_NO_NEON", c.sequential ? "1" : nullptr);
    const std::string dir = fx(c.penalty ? "pen/" : "");
    Frames fr = read_frames(dir);
    ASSERT_GT(fr.T, 0);

    CPState cp;
    cp.n_threads = 2;
    ASSERT_TRUE(load_fixture(cp, c.how, dir));
    if (c.penalty) cp.sampler.repetition_penalty = 1.5f;
    if (c.keep_f16) {
        EXPECT_EQ(cp.tensors.at("blk.0.attn_q.weight")->type, GGML_TYPE_F16);
    }
    // One record for every frame: the cache keeps the previous frame's rows. The recomputing
    // path keeps nothing between frames and costs 15 full passes a frame: two frames do.
    const int frames = c.cached ? fr.T : std::min(fr.T, 2);
    // With the recomputing path at most two frames run; a cached case runs all T of them.
    for (int i = 0; i < frames; ++i) {
        int out[15];
        std::fill(out, out + 15, -1);
        const float* hidden = fr.input.data() + (size_t)i * 2048;
        if (c.cached) {
            // poison_cache asserts that the cache tensors exist, so it runs only once a frame has
            // been predicted.
            if (i > 0) poison_cache(cp);
            cp_predict_cached(cp, hidden, hidden + 1024, out);
        } else {
            cp_predict(cp, hidden, hidden + 1024, out);
        }
        for (int j = 0; j < 15; ++j)
            EXPECT_EQ(out[j], fr.golden[(size_t)i * 16 + 1 + j]) << "frame " << i << " codebook " << j + 1;
    }
    // One draw per codebook, from the record's own sampler, carried across frames.
    EXPECT_EQ(cp.sampler.rng_state, xorshift(1, 15 * frames));
    // Holds in the penalty cases too: codes remembered for the penalty must not outlive their
    // frame and weigh on the next one.
    EXPECT_TRUE(cp.sampler.history.empty());
    cp_free(cp);
}

// After the name come cached, loader, keep_f16, sequential and penalty. Sequential is set only in
// cached rows, because the recomputing path does not take that switch.
const ParityCase kParity[] = {
    {"recompute_cpu", false, Load::cpu, false, false, false},
    {"recompute_cpu_f16", false, Load::cpu, true, false, false},
    {"recompute_backends", false, Load::backends, false, false, false},
    {"recompute_sched_f16", false, Load::sched, true, false, false},
    {"cached_cpu", true, Load::cpu, false, false, false},
    {"cached_cpu_f16", true, Load::cpu, true, false, false},
    {"cached_cpu_sequential", true, Load::cpu, false, true, false},
    {"cached_cpu_f16_sequential", true, Load::cpu, true, true, false},
    {"cached_backends", true, Load::backends, false, false, false},
    {"cached_sched", true, Load::sched, false, false, false},
    {"cached_sched_f16", true, Load::sched, true, false, false},
    {"cached_sched_sequential", true, Load::sched, false, true, false},
    {"recompute_penalty", false, Load::cpu, false, false, true},
    {"cached_penalty", true, Load::cpu, false, false, true},
    {"cached_sched_penalty", true, Load::sched, true, false, true},
};
INSTANTIATE_TEST_SUITE_P(cp, cp_parity, ::testing::ValuesIn(kParity),
                         [](const ::testing::TestParamInfo<ParityCase>& i) { return std::string(i.param.name); });

// --- other valid layouts of the same model ------------------------------------------------------

std::string layouts_dir() {
    const char* root = std::getenv("YDRELA_FIXTURES");
    return std::string(root ? root : "") + "/layouts-cp1-dec1-spk2-v1/";  // tests/fixtures/gen_layouts.py
}

// The range is half open: with a mapping of 100 bytes, addr + 99 is inside and addr + 100 is not.
// Without a mapping the answer is false, as it is for a tensor copied into memory of the record's
// own.
bool in_mapping(const CPState& cp, const ggml_tensor* t) {
    const auto* p = (const unsigned char*)t->data;
    return cp.weights_map.addr && p >= cp.weights_map.addr && p < cp.weights_map.addr + cp.weights_map.size;
}

// The same tensors in another order or alignment give the reference's codes on both paths, and
// weights kept in their stored type are still read where they lie in the file (a layout must not
// cost memory of our own). F16 matrices kept, F16 widened at load, and an F32 file.
TEST(cp_load, every_layout_gives_the_reference_codes) {
    // One way of storing and loading the matrices; it is crossed with every layout below, which
    // gives fifteen loads.
    struct Weights {
        const char* name;
        const char* prefix;  // of the layout file
        bool keep_f16;
        bool in_place;  // matrices used in the mapping
    };
    // Matrices can stay in the mapping only when the stored type is the type used: F16 kept, or an
    // F32 file. Widened F16 needs new memory, so in_place is false there and the pointer check is
    // skipped.
    const Weights weights[] = {{"f16_kept", "", true, true}, {"f16_widened", "", false, false}, {"f32", "f32_", false, true}};
    const char* layouts[] = {"original", "reversed", "split", "align1", "align64k"};
    const std::string dir = layouts_dir() + "cp/";
    // The frames and goldens come from the ordinary fixture, not the layout folder, because
    // rearranging the file must not change the codes.
    Frames fr = read_frames(fx(""));
    ASSERT_GT(fr.T, 0);
    for (const Weights& w : weights) {
        for (const char* layout : layouts) {
            SCOPED_TRACE(std::string(w.name) + " " + layout);
            ScopedEnv keep("YDTTS_CP_KEEP_F16", w.keep_f16 ? "1" : nullptr);
            CPState cp;
            cp.n_threads = 2;
            // The file name is prefix plus layout: "f32_" and "split" give cp/f32_split.gguf.
            ASSERT_TRUE(load(cp, Load::cpu, dir + w.prefix + layout + ".gguf", dir + "cp_heads.bin", dir + "cp_codec_embs.bin"));
            // align1 puts the data off ggml's alignment: those weights are copied, rightly
            if (w.in_place && std::strcmp(layout, "align1") != 0) {
                for (const char* name : {"blk.0.attn_q.weight", "blk.0.attn_k.weight", "blk.1.ffn_up.weight", "blk.4.ffn_down.weight"})
                    EXPECT_TRUE(in_mapping(cp, cp.tensors.at(name))) << name;
            }
            for (int i = 0; i < fr.T; ++i) {
                const float* hidden = fr.input.data() + (size_t)i * 2048;
                int cached[15], recomputed[15];
                cp_predict_cached(cp, hidden, hidden + 1024, cached);
                // Recomputing is slow, so it runs for frame 0 only, and recomputed is left unset
                // for later frames; the test on i further down must match this one. Both
                // predictions share one sampler, so this one starts 15 draws later and still has
                // to give the same codes: the check expects them not to depend on the generator's
                // state.
                if (i == 0) cp_predict(cp, hidden, hidden + 1024, recomputed);
                for (int j = 0; j < 15; ++j) {
                    EXPECT_EQ(cached[j], fr.golden[(size_t)i * 16 + 1 + j]) << "frame " << i << " codebook " << j + 1;
                    if (i == 0) {
                        EXPECT_EQ(recomputed[j], fr.golden[1 + j]) << "recomputed, codebook " << j + 1;
                    }
                }
            }
            cp_free(cp);
        }
    }
}

// --- logits: both orders bit for bit --------------------------------------------------------

TEST(cp_logits, both_orders_bit_exact) {
    // The reference files hold 2048 logits for each of two heads only, so seq and fma4 are indexed
    // by k (0 or 1), not by head number; head holds one matrix at a time.
    std::vector<float> y(1024), seq(2 * 2048), fma4(2 * 2048), head(2048 * 1024);
    FILE* f = std::fopen(fx("logits_y.f32").c_str(), "rb");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fread(y.data(), 4, y.size(), f), y.size());
    std::fclose(f);
    f = std::fopen(fx("logits_seq.f32").c_str(), "rb");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fread(seq.data(), 4, seq.size(), f), seq.size());
    std::fclose(f);
    f = std::fopen(fx("logits_four_acc.f32").c_str(), "rb");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fread(fma4.data(), 4, fma4.size(), f), fma4.size());
    std::fclose(f);

    FILE* h = std::fopen(fx("cp_heads.bin").c_str(), "rb");
    ASSERT_TRUE(h);
    int differ = 0;
    // The first and last of the fifteen heads, so a wrong stride through the table would show at
    // the far end.
    const int heads_j[2] = {0, 14};
    for (int k = 0; k < 2; ++k) {
        // The offset is in bytes: head 14 starts at 14 * 2048 * 1024 * 4 = 117440512.
        ASSERT_EQ(fseeko(h, (off_t)heads_j[k] * 2048 * 1024 * 4, SEEK_SET), 0);
        ASSERT_EQ(std::fread(head.data(), 4, head.size(), h), head.size());
        // 2048 rows, and 2045 so that the rows left over by the vector loops are covered too.
        for (int rows : {2048, 2045}) {
            for (bool four : {false, true}) {
                // Filled with a marker so that the check after the comparison can tell rows the
                // function wrote from rows it had to leave alone.
                std::vector<float> got(2048, 12345.0f);
                cp_head_logits(y.data(), head.data(), rows, got.data(), four);
                const float* want = (four ? fma4 : seq).data() + (size_t)k * 2048;
                for (int v = 0; v < rows; ++v) {
                    // Compared as integers because float equality would accept -0 for +0 and would
                    // never match a NaN with itself.
                    uint32_t a, b;
                    std::memcpy(&a, &got[v], 4);
                    std::memcpy(&b, &want[v], 4);
                    ASSERT_EQ(a, b) << "head " << heads_j[k] << " row " << v << (four ? " four-acc" : " sequential")
                                    << " got " << got[v] << " want " << want[v];
                }
                // With rows = 2045 this covers rows 2045 to 2047; a vector loop that stores a
                // whole register past the end would overwrite the marker. With 2048 rows it has
                // nothing to check.
                for (int v = rows; v < 2048; ++v) ASSERT_EQ(got[v], 12345.0f);
            }
        }
        // Counts differences between the two reference files, not between results, over 4096
        // logits in all.
        for (int v = 0; v < 2048; ++v) differ += seq[(size_t)k * 2048 + v] != fma4[(size_t)k * 2048 + v];
    }
    std::fclose(h);
    // The two orders really are different sums; otherwise this test would not tell them apart.
    EXPECT_GT(differ, 100);
}

// --- loading --------------------------------------------------------------------------------

struct PrecisionCase {
    const char* keep;  // YDTTS_CP_KEEP_F16, nullptr = unset
    // The type expected for the matrices after loading; the norm weights are expected as F32 in
    // either case.
    bool f16;
    Load how;
};

// Crosses the values of YDTTS_CP_KEEP_F16 with the three loaders, then checks each tensor's type,
// the exact log line, the table sizes and what cp_free leaves behind.
TEST(cp_load, precision_rule_and_load_lines) {
    // Only "1" keeps F16 here; "0" and a word that is not a number must behave like an unset
    // variable.
    const PrecisionCase cases[] = {
        {nullptr, false, Load::cpu}, {"0", false, Load::backends}, {"abc", false, Load::sched},
        {"1", true, Load::cpu},      {"1", true, Load::backends},  {"1", true, Load::sched},
    };
    for (const PrecisionCase& c : cases) {
        SCOPED_TRACE(std::string("YDTTS_CP_KEEP_F16=") + (c.keep ? c.keep : "(unset)") + " load " +
                     std::to_string((int)c.how));
        ScopedEnv keep("YDTTS_CP_KEEP_F16", c.keep);
        CPState cp;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(load_fixture(cp, c.how, fx("")));
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(cp.tensors.size(), 56u);
        for (const auto& kv : cp.tensors) {
            const bool norm = kv.first.find("_norm.weight") != std::string::npos;
            EXPECT_EQ(kv.second->type, (c.f16 && !norm) ? GGML_TYPE_F16 : GGML_TYPE_F32) << kv.first;
        }
        // With F16 kept, 35 matrices and 21 norms make up the 56 tensors; otherwise all 56 count
        // as F32.
        const char* counts = c.f16 ? "35" : "0";
        const char* rest = c.f16 ? "21" : "56";
        std::string want;
        if (c.how == Load::cpu)
            want = std::string("cp_load: 56 tensors (f16 kept=") + counts + ", f32=" + rest +
                   ") + heads(120 MB) + codec_embs(120 MB) OK\n";
        else
            want = std::string("cp_load_with_backends: 56 tensors (f16=") + counts + " f32=" + rest + ") sur CPU, sched " +
                   (c.how == Load::sched ? "ON\n" : "OFF\n");
        // The whole captured text is compared, so an extra diagnostic on a successful load fails
        // the test as well as a changed count.
        EXPECT_EQ(err, want);
        EXPECT_EQ(cp.sched != nullptr, c.how == Load::sched);
        // 15 heads of 2048 x 1024 floats make 31457280 values, which at 4 bytes each is
        // kTableBytes; the embedding table has the same size.
        EXPECT_EQ(cp.heads.size(), 31457280u);
        EXPECT_EQ(cp.codec_embs.size(), 31457280u);
        cp_free(cp);
        EXPECT_EQ(cp.weights_ctx, nullptr);
        EXPECT_TRUE(cp.tensors.empty() && cp.backends.empty() && cp.heads.empty());
        cp_free(cp);  // nothing left to free
    }
}

// mkdtemp writes the chosen name over the X characters, so the template must be a writable array.
// The result ends with a slash; an empty string means failure and is checked by the caller.
std::string make_temp_dir() {
    char tmpl[] = "/tmp/cp_test_XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? std::string(d) + "/" : std::string();
}

// Sparse file of the given size (reads as zeros).
void sized_file(const std::string& path, off_t size) {
    // Opening with "wb" creates or empties the file, and truncate then extends it without 120 MB
    // having to be written.
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fclose(f);
    ASSERT_EQ(truncate(path.c_str(), size), 0);
}

// A table of any size but its own is refused, longer ones included.
std::string size_line(const std::string& path, size_t bytes) {
    // One byte too few reads "125829119 octets, attendu 125829120". The prefix is cp_load
    // whichever loader is called, because the same line is expected from cp_load_with_backends.
    return "cp_load: " + path + ": " + std::to_string(bytes) + " octets, attendu " + std::to_string(kTableBytes) + "\n";
}

// Tries both tables at the right size, too long, too short and absent. The exact error text shows
// which table was refused.
TEST(cp_load, table_sizes) {
    const std::string d = make_temp_dir();
    ASSERT_FALSE(d.empty());
    const std::string gguf = fx("missing_tensor.gguf");  // any readable GGUF will do
    const std::string heads = d + "heads.bin", embs = d + "embs.bin", none = d + "absent.bin";
    struct Case {
        // The size is signed so that -1 can stand for an absent file; sized_file is then not
        // called.
        off_t heads_size, embs_size;  // -1: no file
        bool ok;
        std::string err;  // the line of the table read, after the path substitution
    } cases[] = {
        {(off_t)kTableBytes, (off_t)kTableBytes, true, ""},
        {(off_t)kTableBytes + 100, (off_t)kTableBytes, false, size_line(heads, kTableBytes + 100)},
        {(off_t)kTableBytes, (off_t)kTableBytes + 1, false, size_line(embs, kTableBytes + 1)},
        {(off_t)kTableBytes - 1, (off_t)kTableBytes, false, size_line(heads, kTableBytes - 1)},
        {(off_t)kTableBytes, (off_t)kTableBytes - 4, false, size_line(embs, kTableBytes - 4)},
        {-1, (off_t)kTableBytes, false, "cp_load: open fail " + heads + "\n"},
        {(off_t)kTableBytes, -1, false, "cp_load: open fail " + embs + "\n"},
    };
    for (const Case& c : cases) {
        // Both files are removed before each case; otherwise an absent table would still be there
        // from the case before.
        unlink(heads.c_str());
        unlink(embs.c_str());
        if (c.heads_size >= 0) sized_file(heads, c.heads_size);
        if (c.embs_size >= 0) sized_file(embs, c.embs_size);
        // Both loaders read the tables the same way; the second one is checked on the first failure.
        for (Load how : {Load::cpu, Load::backends}) {
            // The backend loader runs only for the case whose heads file is one byte short, so the
            // seven cases make eight loads.
            if (how == Load::backends && c.heads_size != (off_t)kTableBytes - 1) continue;
            SCOPED_TRACE("heads " + std::to_string(c.heads_size) + " embs " + std::to_string(c.embs_size) + " load " +
                         std::to_string((int)how));
            CPState cp;
            testing::internal::CaptureStderr();
            const bool ok = load(cp, how, gguf, heads, embs);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(ok, c.ok);
            if (!c.ok) {
                // Only the failing table's line, and the embeddings are never opened after the heads fail.
                EXPECT_EQ(err, c.err);
            }
            cp_free(cp);
        }
    }
    // The folder must be empty before rmdir can remove it.
    unlink(heads.c_str());
    unlink(embs.c_str());
    rmdir(d.c_str());
}

TEST(cp_load, failures_and_messages) {
    const std::string heads = fx("cp_heads.bin"), embs = fx("cp_codec_embs.bin");
    const std::string absent = fx("no_such.gguf"), q8 = fx("q8_0.gguf");
    struct Case {
        Load how;
        std::string gguf;
        std::string err;
    } cases[] = {
        {Load::cpu, absent, "cp_load: gguf open fail " + absent + "\n"},
        {Load::backends, absent, "cp_load_with_backends: gguf open fail " + absent + "\n"},
        {Load::cpu, q8, "cp_load unsupported cast q8_0 -> f32 for blk.0.attn_q.weight\n"},
        {Load::backends, q8, "cp_load_with_backends: bad cast q8_0 -> f32 for blk.0.attn_q.weight\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        // The q8_0 file is refused with the same "-> f32" message whether or not F16 is to be
        // kept: the switch does not open the way to other stored types.
        for (const char* keep : {(const char*)nullptr, "1"}) {
            ScopedEnv k("YDTTS_CP_KEEP_F16", keep);
            CPState cp;
            testing::internal::CaptureStderr();
            EXPECT_FALSE(load(cp, c.how, c.gguf, heads, embs));
            std::string err = testing::internal::GetCapturedStderr();
            // gguf's own reader may explain itself first; our line is the last one.
            ASSERT_GE(err.size(), c.err.size());
            // Only the end of the text is compared. The size assertion just before keeps the
            // subtraction from wrapping round when less was printed than expected.
            EXPECT_EQ(err.substr(err.size() - c.err.size()), c.err);
            EXPECT_TRUE(cp.heads.empty());
            cp_free(cp);
            // The second call checks that releasing a record twice does no harm after a load that
            // stopped part way.
            cp_free(cp);
        }
    }
}

// A GGUF of one F32 tensor of `ne` elements followed by `data_bytes` bytes of data, written by
// hand so that the declared size and what the file holds can disagree.
std::string write_one_tensor_gguf(const std::string& path, const char* name, int64_t ne, size_t data_bytes) {
    // Builds the file in memory: magic, version, tensor and key-value counts, then the single
    // tensor's description, padding and data. Integers are copied in host byte order, so a
    // little-endian machine is assumed, and the fixed-width types matter because they set the
    // number of bytes in the file.
    std::string b("GGUF", 4);
    auto put = [&](const void* p, size_t n) { b.append((const char*)p, n); };
    const uint32_t version = 3, n_dims = 1, type_f32 = 0;
    const int64_t n_tensors = 1, n_kv = 0;
    const uint64_t name_len = std::strlen(name), offset = 0;
    put(&version, 4), put(&n_tensors, 8), put(&n_kv, 8);
    put(&name_len, 8), put(name, name_len), put(&n_dims, 4), put(&ne, 8), put(&type_f32, 4), put(&offset, 8);
    // Rounds up to a multiple of 32. With the 18-character name output_norm.weight the header
    // takes 24 + 50 = 74 bytes, so (74 + 31) / 32 * 32 = 96 and the data starts at byte 96.
    b.resize((b.size() + 31) / 32 * 32, '\0');  // data starts at the default alignment
    b.append(data_bytes, '\0');
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
    return path;
}

// A tensor's declared size is checked against the bytes the file really has, with both loaders,
// before any prediction could read past the end.
TEST(cp_load, declared_tensor_sizes_are_bounded_by_the_file) {
    const std::string heads = fx("cp_heads.bin"), embs = fx("cp_codec_embs.bin");
    const std::string dir = testing::TempDir();
    // 2^40 floats declare 4 TiB over 32 bytes of data; the cast makes the shift 64 bits wide. The
    // next two files declare 16 floats, which need 64 bytes: 63 must be refused and 64 accepted,
    // so the limit is tested to the byte.
    const std::string huge = write_one_tensor_gguf(dir + "cp_huge.gguf", "output_norm.weight", int64_t(1) << 40, 32);
    const std::string short1 = write_one_tensor_gguf(dir + "cp_short.gguf", "output_norm.weight", 16, 63);
    const std::string exact = write_one_tensor_gguf(dir + "cp_exact.gguf", "output_norm.weight", 16, 64);
    struct Case {
        Load how;
        std::string gguf;
        bool ok;
        std::string err;  // the whole of standard error when the load fails
    } cases[] = {
        {Load::cpu, huge, false, "cp_load: tensor output_norm.weight beyond the end of " + huge + "\n"},
        {Load::backends, huge, false, "cp_load_with_backends: tensor output_norm.weight beyond the end of " + huge + "\n"},
        {Load::cpu, short1, false, "cp_load: tensor output_norm.weight beyond the end of " + short1 + "\n"},
        {Load::backends, short1, false, "cp_load_with_backends: tensor output_norm.weight beyond the end of " + short1 + "\n"},
        {Load::cpu, exact, true, ""},
        {Load::backends, exact, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gguf + (c.how == Load::cpu ? " cp_load" : " cp_load_with_backends"));
        CPState cp;
        testing::internal::CaptureStderr();
        EXPECT_EQ(load(cp, c.how, c.gguf, heads, embs), c.ok);
        const std::string err = testing::internal::GetCapturedStderr();
        if (!c.ok) {
            EXPECT_EQ(err, c.err);
            EXPECT_EQ(cp.weights_ctx, nullptr);
            EXPECT_TRUE(cp.tensors.empty());
        } else {
            // A file with one tensor loads: completeness is not checked at this stage, and a
            // tensor the model needs is reported only at prediction, as in
            // missing_tensor_gives_zero_codes.
            ASSERT_EQ(cp.tensors.count("output_norm.weight"), 1u);
            EXPECT_EQ(ggml_nelements(cp.tensors["output_norm.weight"]), 16);
        }
        cp_free(cp);
    }
    for (const std::string& p : {huge, short1, exact}) unlink(p.c_str());
}

TEST(cp_load, empty_backend_list_leaves_record_untouched) {
    CPState cp;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cp_load_with_backends(cp, fx("cp_f16.gguf").c_str(), fx("cp_heads.bin").c_str(),
                                       fx("cp_codec_embs.bin").c_str(), {}, true));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cp_load_with_backends: empty backends\n");
    EXPECT_EQ(cp.weights_ctx, nullptr);
    EXPECT_TRUE(cp.backends.empty() && cp.tensors.empty() && cp.heads.empty());
    // Stays false although true was passed: the refusal comes before the record takes anything
    // over.
    EXPECT_FALSE(cp.owns_backends);
    cp_free(cp);
}

// --- prediction failures ------------------------------------------------------------------

TEST(cp_predict, missing_tensor_gives_zero_codes) {
    for (Load how : {Load::cpu, Load::sched}) {
        CPState cp;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(load(cp, how, fx("missing_tensor.gguf"), fx("cp_heads.bin"), fx("cp_codec_embs.bin")));
        testing::internal::GetCapturedStderr();
        std::vector<float> hidden(1024, 0.5f), emb0(1024, -0.25f);
        // Each path runs twice, in turn, so a failed prediction must leave the record fit for
        // another call and must report the same fault again.
        for (bool cached : {false, true, false, true}) {
            SCOPED_TRACE(std::string(cached ? "cached" : "recompute") + " load " + std::to_string((int)how));
            int out[15];
            // 999 differs from the expected 0, so the zeros have to come from the failing call
            // itself.
            std::fill(out, out + 15, 999);
            testing::internal::CaptureStderr();
            const bool ok = cached ? cp_predict_cached(cp, hidden.data(), emb0.data(), out)
                                   : cp_predict(cp, hidden.data(), emb0.data(), out);
            // The exact match also means that only the first absent tensor is named, with one line
            // per call and not one per codebook.
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "CP missing tensor blk.0.attn_k.weight\n");
            EXPECT_FALSE(ok);
            for (int j = 0; j < 15; ++j) EXPECT_EQ(out[j], 0);
        }
        // 1 is the generator's starting state, the same one codes_match_reference counts from.
        EXPECT_EQ(cp.sampler.rng_state, 1u);  // nothing was drawn
        cp_free(cp);
    }
}

// A default CPState has no tensors or tables; both paths must return false and clear the output
// instead of reading them.
TEST(cp_predict, unloaded_record_gives_zero_codes) {
    CPState cp;
    std::vector<float> hidden(1024, 0.5f), emb0(1024, -0.25f);
    int out[15];
    std::fill(out, out + 15, 999);
    EXPECT_FALSE(cp_predict(cp, hidden.data(), emb0.data(), out));
    for (int j = 0; j < 15; ++j) EXPECT_EQ(out[j], 0);
    std::fill(out, out + 15, 999);
    EXPECT_FALSE(cp_predict_cached(cp, hidden.data(), emb0.data(), out));
    for (int j = 0; j < 15; ++j) EXPECT_EQ(out[j], 0);
    cp_free(cp);
}

// --- profiling lines ------------------------------------------------------------------------

TEST(cp_predict, profile_lines) {
    Frames fr = read_frames(fx(""));
    ASSERT_GT(fr.T, 0);
    for (Load how : {Load::cpu, Load::sched}) {
        CPState cp;
        cp.n_threads = 2;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(load_fixture(cp, how, fx("")));
        testing::internal::GetCapturedStderr();
        int out[15];
        {
            // Set after the load and removed with this block, so prediction has to read the switch
            // on each call: a value remembered from here would make the later silent call print.
            ScopedEnv prof("YDTTS_CP_PROFILE", "1");
            testing::internal::CaptureStderr();
            cp_predict_cached(cp, fr.input.data(), fr.input.data() + 1024, out);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        // Each line must read back exactly as printed with its own format.
        const char* fmt = how == Load::sched
            ? "cp_sub n_new=%d pos=%d  reset+alloc=%.2fms  set=%.2fms  compute=%.2fms  get=%.2fms"
            : "cp_sub_cpu n_new=%d pos=%d  init=%.2fms  build=%.2fms  compute=%.2fms  memcpy+free=%.2fms";
        // A second string is needed because scanf wants %lf for a double and takes no precision
        // such as .2.
        const char* scan = how == Load::sched
            ? "cp_sub n_new=%d pos=%d  reset+alloc=%lfms  set=%lfms  compute=%lfms  get=%lfms"
            : "cp_sub_cpu n_new=%d pos=%d  init=%lfms  build=%lfms  compute=%lfms  memcpy+free=%lfms";
        size_t start = 0;
        int step = 0;
        while (start < err.size()) {
            const size_t end = err.find('\n', start);
            ASSERT_NE(end, std::string::npos);
            const std::string l = err.substr(start, end - start);
            int n_new = -1, pos = -1;
            double t[4];
            ASSERT_EQ(std::sscanf(l.c_str(), scan, &n_new, &pos, &t[0], &t[1], &t[2], &t[3]), 6) << l;
            char again[256];
            // Scanning alone would accept 1.234 or extra spaces; printing the values again with
            // two decimals and comparing the text shows such differences.
            std::snprintf(again, sizeof(again), fmt, n_new, pos, t[0], t[1], t[2], t[3]);
            EXPECT_EQ(l, again);
            // The first step feeds two rows, hidden and emb0, at position 0. Each later step adds
            // one row, so step 1 is at position 2 and step 14 at position 15.
            EXPECT_EQ(n_new, step == 0 ? 2 : 1);
            EXPECT_EQ(pos, step == 0 ? 0 : step + 1);
            ++step;
            start = end + 1;
        }
        // One line for each of the fifteen codebooks.
        EXPECT_EQ(step, 15);
        // Without the switch: silent.
        testing::internal::CaptureStderr();
        cp_predict_cached(cp, fr.input.data(), fr.input.data() + 1024, out);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        cp_free(cp);
    }
}

}  // namespace

// --- a device whose buffers are not host memory ------------------------------------------------

#ifdef YDRELA_HTP_STUB
namespace {

ggml_backend_t htp_backend() {
    // Static, so the library is loaded once for the process, while each call makes a new backend
    // that the caller passes to a record. Null means that the library or its device is not there,
    // and the tests assert on it.
    static ggml_backend_reg_t reg = ggml_backend_load(YDRELA_HTP_STUB);
    if (!reg || ggml_backend_reg_dev_count(reg) < 1) return nullptr;
    ggml_backend_t b = ggml_backend_dev_init(ggml_backend_reg_dev_get(reg, 0), nullptr);
    // Two threads, like the CPU backend beside it: the test machine may have two cores.
    auto set_threads = (void (*)(ggml_backend_t, int))ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads");
    // The setter is looked up by name and may be absent, in which case the backend keeps its
    // default thread count.
    if (b && set_threads) set_threads(b, 2);
    return b;
}

// Reads the stub's count of graph computations through its registry. -1 means that no counter was
// found; as both readings would then be -1, the comparison in the test fails instead of passing
// unnoticed.
long htp_computes() {
    ggml_backend_reg_t reg = ggml_backend_reg_by_name("HTP0");
    if (!reg) reg = ggml_backend_dev_backend_reg(ggml_backend_dev_by_name("HTP0"));
    auto fn = reg ? (long (*)())ggml_backend_reg_get_proc_address(reg, "ydrela_htp_compute_count") : nullptr;
    return fn ? fn() : -1;
}

}  // namespace

TEST(cp_htp, scheduler_over_device_and_cpu_matches_reference) {
    Frames fr = read_frames(fx(""));
    ASSERT_GE(fr.T, 2);
    ggml_backend_t htp = htp_backend();
    ASSERT_NE(htp, nullptr);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, 2);
    CPState cp;
    {
        // The switch covers only the load; the predictions below run after it is restored and
        // depend on the scheduler kept in the record.
        ScopedEnv sched("YDTTS_CP_SCHED", "1");
        testing::internal::CaptureStderr();
        ASSERT_TRUE(cp_load_with_backends(cp, fx("cp_f16.gguf").c_str(), fx("cp_heads.bin").c_str(),
                                          fx("cp_codec_embs.bin").c_str(), {htp, cpu}, true));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "cp_load_with_backends: 56 tensors (f16=0 f32=56) sur HTP0, sched ON\n");
    }
    // Confirms that the weights really went to the device; with host memory the refusal expected
    // from cp_predict further down would not occur.
    ASSERT_FALSE(ggml_backend_buffer_is_host(cp.weights_buf));
    // Read after the load, so only work done by the two predictions can raise the count.
    const long before = htp_computes();
    for (int i = 0; i < 2; ++i) {
        int out[15];
        const float* x = fr.input.data() + (size_t)i * 2048;
        EXPECT_TRUE(cp_predict_cached(cp, x, x + 1024, out));
        for (int j = 0; j < 15; ++j) EXPECT_EQ(out[j], fr.golden[(size_t)i * 16 + 1 + j]) << "frame " << i;
    }
    EXPECT_GT(htp_computes(), before);  // the device did the work
    // The recomputing path runs on the CPU executor, which cannot read the device's weights:
    // it says so and reports the frame as not predicted.
    int out[15];
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cp_predict(cp, fr.input.data(), fr.input.data() + 1024, out));
    const std::string err = testing::internal::GetCapturedStderr();
    // Only the start of the message is fixed here; the text inside the parentheses is left free.
    EXPECT_EQ(err.rfind("CP weights not in host memory (", 0), 0u) << err;
    for (int j = 0; j < 15; ++j) EXPECT_EQ(out[j], 0);
    ASSERT_NE(cp.kv_buf, nullptr);
    EXPECT_FALSE(ggml_backend_buffer_is_host(cp.kv_buf));  // the cache lives on the first backend
    cp_free(cp);
}

// Without the scheduler only the CPU executor predicts: the weights stay in host memory whatever
// the first back-end, and both paths give the reference codes.
TEST(cp_htp, device_first_without_scheduler_keeps_weights_in_host_memory) {
    Frames fr = read_frames(fx(""));
    ASSERT_GE(fr.T, 2);
    ggml_backend_t htp = htp_backend();
    ASSERT_NE(htp, nullptr);
    CPState cp;
    cp.n_threads = 2;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(cp_load_with_backends(cp, fx("cp_f16.gguf").c_str(), fx("cp_heads.bin").c_str(),
                                      fx("cp_codec_embs.bin").c_str(), {htp, ggml_backend_cpu_init()}, true));
    // Two lines are expected in this order: the notice that the weights stay in host memory, then
    // the usual summary, which still names the first backend.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cp_load_with_backends: sched OFF, poids en mémoire hôte (pas sur HTP0)\n"
              "cp_load_with_backends: 56 tensors (f16=0 f32=56) sur HTP0, sched OFF\n");
    EXPECT_TRUE(ggml_backend_buffer_is_host(cp.weights_buf));
    // Both paths run on one record, the recomputing one first, so neither may spoil the weights
    // for the other.
    for (bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "cached" : "recompute");
        for (int i = 0; i < 2; ++i) {
            int out[15];
            const float* x = fr.input.data() + (size_t)i * 2048;
            EXPECT_TRUE(cached ? cp_predict_cached(cp, x, x + 1024, out) : cp_predict(cp, x, x + 1024, out));
            for (int j = 0; j < 15; ++j) EXPECT_EQ(out[j], fr.golden[(size_t)i * 16 + 1 + j]) << "frame " << i;
        }
    }
    cp_free(cp);
}

// The same two backends as in the working case but in the opposite order. ggml's scheduler falls
// back on its last backend, which must be the CPU, so the loader has to refuse this list with an
// error.
TEST(cp_htp, scheduler_needs_the_cpu_last) {
    ggml_backend_t htp = htp_backend();
    ASSERT_NE(htp, nullptr);
    CPState cp;
    ScopedEnv sched("YDTTS_CP_SCHED", "1");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cp_load_with_backends(cp, fx("missing_tensor.gguf").c_str(), fx("cp_heads.bin").c_str(),
                                       fx("cp_codec_embs.bin").c_str(), {ggml_backend_cpu_init(), htp}, true));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cp_load_with_backends: sched_new FAIL\n");
    EXPECT_EQ(cp.backends.size(), 2u);  // kept, and freed by cp_free
    cp_free(cp);
    EXPECT_TRUE(cp.backends.empty());
}
#endif
