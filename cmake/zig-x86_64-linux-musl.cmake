# 64-bit x86 Linux with musl, linked statically, through Zig's cross toolchain.
set(VELMOR_ZIG_TARGET x86_64-linux-musl)
set(VELMOR_ZIG_SYSTEM Linux)
set(VELMOR_ZIG_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
