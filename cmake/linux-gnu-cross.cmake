# Shared part of the cross builds for Linux with Debian's cross compilers
# (g++-<triple>), included by cmake/<triple>.cmake once it has set
#   VELMOR_CROSS_TRIPLE     the compiler's prefix, e.g. s390x-linux-gnu
#   VELMOR_CROSS_PROCESSOR  CMAKE_SYSTEM_PROCESSOR
#   VELMOR_CROSS_QEMU       qemu-user's name for the machine, e.g. s390x;
#                           empty when this machine runs the programs itself
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${VELMOR_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${VELMOR_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VELMOR_CROSS_TRIPLE}-g++)

# Headers, libraries and packages come from the target's sysroot only: a
# host (x86-64) GoogleTest or libc found by mistake would link, or fail to,
# in confusing ways. Programs (the build tools) are the host's.
set(VELMOR_CROSS_SYSROOT /usr/${VELMOR_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH "${VELMOR_CROSS_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and gtest_discover_tests run the test programs through the emulator
# even where binfmt_misc knows nothing of the target's binaries. The programs
# those tests start (the launcher, the helper services) are exec'd by the
# kernel, so they still need the emulator registered with binfmt_misc, and
# those linked dynamically find the target's loader and libraries through
# QEMU_LD_PREFIX, which they inherit from the test.
# A build of the launcher alone (BUILD_TESTING off, as packaging/release.sh
# makes one) runs nothing, so it needs no emulator.
if(VELMOR_CROSS_QEMU)
  find_program(VELMOR_QEMU NAMES qemu-${VELMOR_CROSS_QEMU}-static qemu-${VELMOR_CROSS_QEMU})
  if(VELMOR_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR
        /usr/bin/env "QEMU_LD_PREFIX=${VELMOR_CROSS_SYSROOT}" "${VELMOR_QEMU}")
  elseif(BUILD_TESTING)
    message(FATAL_ERROR "The tests of this target run under qemu-${VELMOR_CROSS_QEMU}-static "
                        "(Debian: apt-get install -y qemu-user-static), or set BUILD_TESTING=OFF.")
  endif()
endif()
