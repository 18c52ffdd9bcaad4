# Shared part of the builds through Zig's cross toolchain (zig cc / zig c++,
# clang with the C libraries and system headers of many targets), included
# by cmake/zig-<target>.cmake once it has set
#   VELMOR_ZIG_TARGET   Zig's target, e.g. x86_64-linux-musl, aarch64-macos
#   VELMOR_ZIG_SYSTEM   CMAKE_SYSTEM_NAME (Linux, Darwin)
#   VELMOR_ZIG_PROCESSOR  CMAKE_SYSTEM_PROCESSOR
# zig is looked for in build/zig (where .ci/zig.sh unpacks it), then on PATH.
set(CMAKE_SYSTEM_NAME ${VELMOR_ZIG_SYSTEM})
set(CMAKE_SYSTEM_PROCESSOR ${VELMOR_ZIG_PROCESSOR})

find_program(VELMOR_ZIG zig HINTS "${CMAKE_CURRENT_LIST_DIR}/../build/zig" REQUIRED)

# CMake wants each tool as one program: small scripts stand in for
# "zig c++ -target ...". The cache stays inside the build tree.
set(VELMOR_ZIG_WRAPPERS "${CMAKE_CURRENT_LIST_DIR}/../build/zig-wrappers/${VELMOR_ZIG_TARGET}")
set(VELMOR_ZIG_CACHE "${CMAKE_CURRENT_LIST_DIR}/../build/zig-cache")
foreach(tool cc c++ ar ranlib)
  set(command "${tool}")
  if(tool STREQUAL "cc" OR tool STREQUAL "c++")
    set(command "${tool} -target ${VELMOR_ZIG_TARGET}")
  endif()
  set(script "#!/bin/sh\nexport ZIG_GLOBAL_CACHE_DIR=\"${VELMOR_ZIG_CACHE}\" ZIG_LOCAL_CACHE_DIR=\"${VELMOR_ZIG_CACHE}\"\n")
  if(VELMOR_ZIG_SYSTEM STREQUAL "Darwin" AND (tool STREQUAL "cc" OR tool STREQUAL "c++"))
    # Zig 0.11's Mach-O linker hashes the output for its LC_UUID in one
    # piece per thread, and has as many threads as CPUs: the UUID, and on
    # arm64 the code signature's hash of the page holding it, would follow
    # the CPU count. A link (a command without -c) runs on one CPU, so the
    # same objects give the same bytes on every machine.
    string(APPEND script "case \" $* \" in *\" -c \"*) ;; *)\n"
      "  if command -v taskset >/dev/null; then\n"
      "    exec taskset -c \"$(taskset -pc $$ | sed 's/.*: //; s/[-,].*//')\" \"${VELMOR_ZIG}\" ${command} \"$@\"\n"
      "  fi ;;\nesac\n")
  endif()
  string(APPEND script "exec \"${VELMOR_ZIG}\" ${command} \"$@\"\n")
  set(path "${VELMOR_ZIG_WRAPPERS}/zig-${tool}")
  set(old "")
  if(EXISTS "${path}")
    file(READ "${path}" old)
  endif()
  if(NOT old STREQUAL script)
    file(WRITE "${path}" "${script}")
    file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()

set(CMAKE_C_COMPILER "${VELMOR_ZIG_WRAPPERS}/zig-cc")
set(CMAKE_CXX_COMPILER "${VELMOR_ZIG_WRAPPERS}/zig-c++")
set(CMAKE_AR "${VELMOR_ZIG_WRAPPERS}/zig-ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${VELMOR_ZIG_WRAPPERS}/zig-ranlib" CACHE FILEPATH "")

# Only the target's own headers and libraries, never the host's.
set(CMAKE_FIND_ROOT_PATH "${VELMOR_ZIG_WRAPPERS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
