// Test main: ggml's CPU back-end runs on OpenMP here, whose workers spin between graphs unless the
// wait policy is passive, and the policy is read when libgomp loads, before main. On a shared
// machine spinning workers make these tests several times slower, so the program restarts itself
// once with the policy set when its environment lacks it.
#include <gtest/gtest.h>

#include <cstdlib>

#include <unistd.h>

int main(int argc, char ** argv) {
    if (!std::getenv("OMP_WAIT_POLICY")) {
        setenv("OMP_WAIT_POLICY", "passive", 1);
        execv("/proc/self/exe", argv);  // returns only on failure: then run as we are
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
