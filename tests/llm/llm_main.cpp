// Test main: ggml's CPU back-end runs on OpenMP here, whose workers spin between graphs unless the
// wait policy is passive, and the policy is read when libgomp loads, before main. On a shared
// machine spinning workers make these tests several times slower, so the program restarts itself
// once with the policy set when its environment lacks it.
#include <gtest/gtest.h>

#include <cstdlib>

#include <unistd.h>

// llama.cpp keeps the GGUF metadata context of a model file it then refuses (a file without
// tensors or hyper-parameters), and the load tests feed it such files on purpose. The libraries
// have no frame pointers, so the report's stack ends at ggml_init; a leaked model or context would
// still show through everything else it owns.
extern "C" const char * __lsan_default_suppressions() { return "leak:ggml_init\n"; }

int main(int argc, char ** argv) {
    if (!std::getenv("OMP_WAIT_POLICY")) {
        setenv("OMP_WAIT_POLICY", "passive", 1);
        execv("/proc/self/exe", argv);  // returns only on failure: then run as we are
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
