#!/usr/bin/env bash
# Sourced by the CI scripts that build for one target (.ci/clang-libcxx.sh,
# i686.sh, musl.sh, macos.sh, qemu.sh). Each build directory is
# build/PRESET for the default backend and build/PRESET-portable for the
# portable one; GoogleTest is built once per target into build/NAME-deps.
#
#   elapsed START                  "(N s)" since $SECONDS was START
#   target_gtest NAME TOOLCHAIN [CMAKE ARGS...]
#                                  GoogleTest from Debian's sources, built with
#                                  the target's toolchain (empty: the host's)
#   target_build PRESET BACKEND    configures and builds one backend's tree,
#                                  with the release's switches
#                                  (packaging/release-flags.sh): the launcher
#                                  the suite runs is the one released
#   target_test PRESET BACKEND [CTEST ARGS...]
#                                  runs its suite and lists what was skipped;
#                                  the portable tree leaves out the unit and
#                                  large-input tests (texts, console, the
#                                  manifest reader), whose code is the same
#                                  in both trees

stage=${stage:-target build}
said_by=${said_by:-$stage}
. .ci/say.sh
. packaging/release-flags.sh
elapsed() { echo "($((SECONDS - $1)) s)"; }

target_gtest() {
  local name=$1 toolchain=$2
  shift 2
  local deps=$PWD/build/$name-deps started=$SECONDS
  if [[ -r $deps/lib/cmake/GTest/GTestConfig.cmake && -e $deps/.built ]]; then
    return 0
  fi
  echo "== $stage: GoogleTest for the target"
  local args=(-S /usr/src/googletest -B "$deps/googletest" -G Ninja --log-level=WARNING
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_GMOCK=OFF)
  [[ -n $toolchain ]] && args+=(--toolchain "$PWD/$toolchain")
  cmake "${args[@]}" "$@"
  cmake --build "$deps/googletest"
  cmake --install "$deps/googletest" >/dev/null
  touch "$deps/.built"
  echo "GoogleTest $(elapsed "$started")"
}

# The build tree of PRESET for BACKEND ("default" or "portable").
target_dir() {
  if [[ $2 == portable ]]; then echo "build/$1-portable"; else echo "build/$1"; fi
}

target_build() {
  local preset=$1 backend=$2 dir started=$SECONDS
  dir=$(target_dir "$preset" "$backend")
  echo "== $stage: configure and build, $backend backend ($dir)"
  local args=(--preset "$preset" -B "$dir" --log-level=WARNING "${release_flags[@]}")
  [[ $backend == portable ]] && args+=(-DVELMOR_SPAWNER=portable)
  cmake "${args[@]}"
  # A failed check of the calls the linux backend makes would fall back to
  # the portable one without a word: the backend is the one meant, or the
  # job fails. Linux builds the linux one by default, macOS the portable.
  local meant=linux built
  [[ $backend == portable || $preset == macos-* ]] && meant=portable
  built=$(sed -n 's/^VELMOR_SPAWNER:STRING=//p' "$dir/CMakeCache.txt")
  if [[ $built != "$meant" ]]; then
    echo "$dir builds the $built start backend, not the $meant one: see VELMOR_HAVE_SHARED_CLONE in $dir/CMakeFiles/CMakeError.log" >&2
    return 1
  fi
  cmake --build "$dir"
  echo "build $(elapsed "$started")"
}

target_test() {
  local preset=$1 backend=$2 dir started=$SECONDS status=0
  shift 2
  dir=$(target_dir "$preset" "$backend")
  echo "== $stage: test, $backend backend"
  local only=()
  [[ $backend == portable ]] && only=(--label-exclude '^(unit|large)$')
  ctest --test-dir "$dir" --output-on-failure "${only[@]}" "$@" || status=$?
  echo "test $(elapsed "$started")"
  # ctest shows no output for skipped tests; their reasons belong in the log.
  local log=$dir/Testing/Temporary/LastTest.log
  if [[ -r $log ]]; then
    awk '/^\[ RUN      \]/ { name = $4 }
         /: Skipped$/ { getline reason; print "skipped " name ": " reason }
         / not tried[ :]/ { print "part of " name ": " $0 }' "$log"
  fi
  return "$status"
}
