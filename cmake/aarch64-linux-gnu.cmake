# Cross-compiles for the device's architecture (64-bit ARM Linux) with Debian's GNU cross toolchain
# (g++-aarch64-linux-gnu); programs and tests run under qemu-user (qemu-aarch64) on the cross sysroot.
# Used for the dependencies by `scripts/setup.sh --arm64` and for the project by scripts/build-arm64.sh.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(YDRELA_ARM64_SYSROOT /usr/aarch64-linux-gnu)
# Libraries, headers and packages come from the sysroot and the arm64 dependency prefix only, never
# from the build machine's /usr; programs (python, javac) are the build machine's.
set(CMAKE_FIND_ROOT_PATH "${YDRELA_ARM64_SYSROOT}")
if(YDRELA_DEPS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH "${YDRELA_DEPS_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# add_test and gtest_discover_tests run the arm64 programs through this.
find_program(YDRELA_QEMU_AARCH64 qemu-aarch64)
if(YDRELA_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${YDRELA_QEMU_AARCH64};-L;${YDRELA_ARM64_SYSROOT}")
endif()
