# macOS on Apple silicon, through Zig's cross toolchain.
set(VELMOR_ZIG_TARGET aarch64-macos)
set(VELMOR_ZIG_SYSTEM Darwin)
set(VELMOR_ZIG_PROCESSOR arm64)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
