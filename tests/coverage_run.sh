#!/bin/sh
# Runs one test program of the coverage build: CTest puts this before each
# one (the preset's CMAKE_CROSSCOMPILING_EMULATOR, which add_test honours in
# native builds too while the project asks for a CMake older than 3.29;
# without it every test shares the fallback directory). When
# tests/coverage.sh has set VELMOR_COVERAGE_DATA, the test gets a data
# directory of its own, which the other user some tests run the launcher as
# can write to, and every instrumented process under it writes its counters
# below a subdirectory named by its pid. A file-size limit, a lack of
# descriptors or a foreign owner then spoils at most that process's data,
# and a pid that a process of another test used before cannot collide with
# it. Without the variable (test discovery during the build) it only runs
# the program.
if [ -n "${VELMOR_COVERAGE_DATA:-}" ]; then
  case ${GCOV_PREFIX:-} in
    "$VELMOR_COVERAGE_DATA"/test.*) ;;  # wrapped once already
    *)
      dir=$(mktemp -d "$VELMOR_COVERAGE_DATA/test.XXXXXX") || exit 1
      chmod 1777 "$dir" || exit 1
      printf '%s\n' "$*" >"$dir/command"
      GCOV_PREFIX=$dir/%p
      export GCOV_PREFIX
      ;;
  esac
fi
exec "$@"
