# Run at every build (cmake -P, from the top-level CMakeLists.txt): writes
# the build's identity where a user can find it, without touching either
# file when nothing changed, so that an unchanged build relinks nothing.
#   OUTPUT_DIR/build_identity.cpp  the string "@(#)velmor VERSION commit HASH"
#                                  compiled into the launcher, for
#                                  strings(1), grep -a or what(1)
#   OUTPUT_DIR/build-info.txt      version, commit, date, compiler and
#                                  target, installed beside the README
# The commit is the checkout's (git), else the one `git archive` wrote into
# packaging/commit, else "unknown". The date is the commit's, or
# SOURCE_DATE_EPOCH's where that is set, never the clock's, so that two
# builds of one commit give the same bytes.
#   cmake -D SOURCE_DIR=... -D OUTPUT_DIR=... -D VERSION=... -D COMPILER=...
#         -D TARGET=... -P BuildIdentity.cmake

set(commit "")
set(time "")
set(modified "")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  # safe.directory: the checkout may belong to another user (a build as
  # nobody of root's clone); only reading is asked of it.
  set(git "${GIT}" -c safe.directory=* -C "${SOURCE_DIR}")
  execute_process(COMMAND ${git} log -1 --format=%H%n%ct OUTPUT_VARIABLE head
    RESULT_VARIABLE status ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(status EQUAL 0 AND head MATCHES "^([0-9a-f]+)\n([0-9]+)$")
    set(commit "${CMAKE_MATCH_1}")
    set(time "${CMAKE_MATCH_2}")
    execute_process(COMMAND ${git} status --porcelain --untracked-files=no
      OUTPUT_VARIABLE changes RESULT_VARIABLE status ERROR_QUIET)
    if(NOT status EQUAL 0 OR NOT changes STREQUAL "")
      set(modified " with uncommitted changes")
    endif()
  endif()
endif()
if(commit STREQUAL "" AND EXISTS "${SOURCE_DIR}/packaging/commit")
  # "$Format:%H %ct$", which git archive replaces (export-subst).
  file(READ "${SOURCE_DIR}/packaging/commit" archived)
  if(archived MATCHES "^([0-9a-f]+) ([0-9]+)")
    set(commit "${CMAKE_MATCH_1}")
    set(time "${CMAKE_MATCH_2}")
  endif()
endif()
if(commit STREQUAL "")
  set(commit "unknown")
endif()

# string(TIMESTAMP) takes SOURCE_DATE_EPOCH when it is set.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "" AND NOT time STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${time}")
endif()
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(date "unknown")
else()
  string(TIMESTAMP date "%Y-%m-%d %H:%M:%S UTC" UTC)
endif()

set(identity "velmor ${VERSION} commit ${commit}${modified}")
set(source "// Written by cmake/BuildIdentity.cmake at every build.
// The build's identity, kept in the launcher (which takes no options) for
// strings(1), grep -a and what(1), which looks for \"@(#)\".
[[gnu::used]] static const char kBuildIdentity[] = \"@(#)${identity}\";
// A Mach-O linker drops data that no code reaches, used or not; a
// constructor is always reached, and this one only names the string.
[[gnu::constructor]] static void keepBuildIdentity() { asm volatile(\"\" : : \"r\"(kBuildIdentity)); }
")
set(info "velmor ${VERSION}
commit: ${commit}${modified}
date: ${date}
compiler: ${COMPILER}
target: ${TARGET}
")

function(write_if_changed path text)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${text}")
endfunction()
write_if_changed("${OUTPUT_DIR}/build_identity.cpp" "${source}")
write_if_changed("${OUTPUT_DIR}/build-info.txt" "${info}")
