# Cross build for 64-bit Arm Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu), run on this machine through qemu-user-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Headers, libraries and packages come from the target's sysroot only: a
# host (x86-64) GoogleTest or libc found by mistake would link, or fail to,
# in confusing ways. Programs (the build tools) are the host's.
set(VELMOR_AARCH64_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH "${VELMOR_AARCH64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and gtest_discover_tests run the test programs through the emulator
# even where binfmt_misc knows nothing of Arm binaries. The programs those
# tests start (the launcher, the helper services) are exec'd by the kernel,
# so they still need the emulator registered with binfmt_misc, and those
# linked dynamically find the target's loader and libraries through
# QEMU_LD_PREFIX, which they inherit from the test.
find_program(VELMOR_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/env "QEMU_LD_PREFIX=${VELMOR_AARCH64_SYSROOT}" "${VELMOR_QEMU_AARCH64}")
