# macOS on Intel, 11 or later, through Zig's cross toolchain.
set(VELMOR_ZIG_TARGET x86_64-macos.11.0)
set(VELMOR_ZIG_SYSTEM Darwin)
set(VELMOR_ZIG_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
