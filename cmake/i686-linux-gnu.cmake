# 32-bit x86 Linux, with Debian's cross compiler (g++-i686-linux-gnu); an x86-64 kernel runs it itself.
set(VELMOR_CROSS_TRIPLE i686-linux-gnu)
set(VELMOR_CROSS_PROCESSOR i686)
set(VELMOR_CROSS_QEMU )
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
