// A write that fails part way (a full disk, a file size limit, a folder that is not there) is a
// failure, and leaves no truncated file at the requested path; a device is written to, never removed.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "yd_f32_table.h"
#include "yd_file.h"
#include "yd_wav.h"

namespace {

std::string temp_dir() {
    char tmpl[] = "/tmp/yd_writes_XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "";
}

bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Runs write in a child whose files may grow to limit bytes (0: no limit), so that the limit
// stays out of this process; true when the write reported success.
bool write_in_child(rlim_t limit, const std::function<bool()>& write) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (limit) {
            std::signal(SIGXFSZ, SIG_IGN);  // past the limit a write fails with EFBIG instead
            const rlimit r{limit, limit};
            setrlimit(RLIMIT_FSIZE, &r);
        }
        _exit(write() ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

TEST(FileWrites, WholeOrNothing) {
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    std::vector<float> samples(24000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = (float)((i % 200) / 100.0 - 1.0);
    const size_t wav_bytes = 44 + 2 * samples.size();

    using Writer = std::function<bool(const char*)>;
    const std::pair<const char*, Writer> writers[] = {
        {"wav", [&](const char* p) { return write_wav_pcm16_mono(p, samples.data(), samples.size(), 24000); }},
        {"f32", [&](const char* p) { return yd_write_f32(p, samples.data(), samples.size()); }},
        {"bytes", [&](const char* p) { return yd_write_file(p, samples.data(), sizeof(float) * samples.size()); }},
    };
    struct Case {
        const char* name;
        std::string path;
        rlim_t limit;
        bool ok;
    };
    for (const auto& w : writers) {
        const Case cases[] = {
            {"a plain file", dir + "/ok.out", 0, true},
            {"a full disk", "/dev/full", 0, false},
            {"a disk that fills part way", dir + "/cut.out", 4096, false},
            {"a folder that is not there", dir + "/missing/x.out", 0, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(w.first) + " to " + c.name);
            const std::string path = c.path;
            // a file already at the path is replaced, or goes with the failed write
            if (path != "/dev/full") {
                if (FILE* f = std::fopen(path.c_str(), "wb")) {
                    std::fputs("old", f);
                    std::fclose(f);
                }
            }
            EXPECT_EQ(write_in_child(c.limit, [&] { return w.second(path.c_str()); }), c.ok);
            struct stat st;
            if (path == "/dev/full") {
                ASSERT_EQ(stat(path.c_str(), &st), 0);
                EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device is gone";
            } else if (c.ok) {
                ASSERT_EQ(stat(path.c_str(), &st), 0);
                EXPECT_EQ((size_t)st.st_size, w.first == std::string("wav") ? wav_bytes : sizeof(float) * samples.size());
            } else {
                EXPECT_FALSE(exists(path)) << "a partial file was left";
            }
            if (path != "/dev/full") unlink(path.c_str());
        }
    }
    rmdir(dir.c_str());
}

}  // namespace
