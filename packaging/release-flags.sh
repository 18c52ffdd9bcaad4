#!/usr/bin/env bash
# Sourced by packaging/release.sh and .ci/targets.sh: the switches every
# released launcher is built with, given after a preset so that they win
# over its own. The platform jobs build their launcher with them too, so the
# binary their suite runs is the one the release ships.
# - Release, at -O2 (as the platform jobs built before): optimised, with no
#   debug information that could carry a build path. At -O3 g++ 12 warns
#   falsely of overlapping copies inside std::string on 32-bit targets,
#   which -Werror makes fatal.
# - -s: stripped by the linker itself. On macOS the linker's ad-hoc code
#   signature covers the finished file, and a strip afterwards would void it
#   (an arm64 Mac kills an unsigned program at exec).
release_flags=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"
  -DCMAKE_EXE_LINKER_FLAGS_RELEASE=-s)
