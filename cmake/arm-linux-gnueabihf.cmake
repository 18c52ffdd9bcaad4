# 32-bit Arm Linux, hard float, with Debian's cross compiler (g++-arm-linux-gnueabihf), run through qemu-user-static.
set(VELMOR_CROSS_TRIPLE arm-linux-gnueabihf)
set(VELMOR_CROSS_PROCESSOR armv7l)
set(VELMOR_CROSS_QEMU arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
