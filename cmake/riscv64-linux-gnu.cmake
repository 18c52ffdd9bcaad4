# 64-bit RISC-V Linux, with Debian's cross compiler (g++-riscv64-linux-gnu), run through qemu-user-static.
set(VELMOR_CROSS_TRIPLE riscv64-linux-gnu)
set(VELMOR_CROSS_PROCESSOR riscv64)
set(VELMOR_CROSS_QEMU riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
