# IBM Z Linux (big-endian), with Debian's cross compiler (g++-s390x-linux-gnu), run through qemu-user-static.
set(VELMOR_CROSS_TRIPLE s390x-linux-gnu)
set(VELMOR_CROSS_PROCESSOR s390x)
set(VELMOR_CROSS_QEMU s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
