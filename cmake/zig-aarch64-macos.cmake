# macOS on Apple silicon, 11 (the first for it) or later, through Zig's cross toolchain.
set(VELMOR_ZIG_TARGET aarch64-macos.11.0)
set(VELMOR_ZIG_SYSTEM Darwin)
set(VELMOR_ZIG_PROCESSOR arm64)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
