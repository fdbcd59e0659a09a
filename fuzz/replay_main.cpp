// Feeds files to a fuzz target's entry point, one call per file, in the normal build: the inputs
// that once failed stay fixed without a fuzzing compiler. Arguments are files or folders.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Weak, so that a target without an initialiser still links. The symbol's address is then null,
// which main tests before calling it.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool replay_file(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "replay: cannot open %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    std::fprintf(stderr, "replay: %s (%zu bytes)\n", path.c_str(), bytes.size());
    // For an empty file data() may be null with size 0, so a target has to accept that pair.
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    int replayed = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            std::fprintf(stderr, "replay: no such file %s\n", argv[i]);
            ok = false;
            continue;
        }
        std::vector<std::string> files;
        if (S_ISDIR(st.st_mode)) {
            if (DIR* d = opendir(argv[i])) {
                // Skipping names that start with a dot drops the "." and ".." entries along with
                // hidden files.
                while (dirent* e = readdir(d))
                    if (e->d_name[0] != '.') files.push_back(std::string(argv[i]) + "/" + e->d_name);
                closedir(d);
            }
            // readdir promises no order; sorting makes two runs over one folder replay the same
            // sequence.
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(argv[i]);
        }
        for (const std::string& f : files) {
            // The call stands before ok, so an earlier failure does not short-circuit the files
            // that follow.
            ok = replay_file(f) && ok;
            ++replayed;
        }
    }
    std::fprintf(stderr, "replay: %d inputs\n", replayed);
    // The target's own return value is ignored: only a missing path or a file that cannot be
    // opened gives 1.
    return ok ? 0 : 1;
}
