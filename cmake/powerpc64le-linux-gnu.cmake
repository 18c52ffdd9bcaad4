# 64-bit POWER Linux, little-endian, with Debian's cross compiler (g++-powerpc64le-linux-gnu), run through qemu-user-static.
set(VELMOR_CROSS_TRIPLE powerpc64le-linux-gnu)
set(VELMOR_CROSS_PROCESSOR ppc64le)
set(VELMOR_CROSS_QEMU ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
