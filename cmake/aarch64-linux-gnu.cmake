# 64-bit Arm Linux, with Debian's cross compiler (g++-aarch64-linux-gnu), run through qemu-user-static.
set(VELMOR_CROSS_TRIPLE aarch64-linux-gnu)
set(VELMOR_CROSS_PROCESSOR aarch64)
set(VELMOR_CROSS_QEMU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
