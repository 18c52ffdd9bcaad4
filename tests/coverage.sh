#!/usr/bin/env bash
# Line and branch coverage of src/, file by file, from the whole test suite.
# A tool for finding paths no test takes; nothing passes or fails on the
# figures.
#
#   bash tests/coverage.sh [CTEST ARGUMENTS...]    e.g. -L unit
#
# Builds the "coverage" preset, runs its tests, merges what every process
# recorded and prints two tables (lines, then branches, each with the
# numbers of the lines not taken) and writes build/coverage/coverage.html.
# Exits with CTest's status. Needs gcovr: run as root, it installs what is
# missing (Debian packages); otherwise: apt-get install gcovr.
#
# How the data is kept: every test gets a directory of its own
# (tests/coverage_run.sh), and every instrumented process under it writes
# its counters below a subdirectory named by its pid (GCOV_PREFIX=.../%p):
# launchers run as nobody, under a file-size or descriptor limit, or with
# an environment of their own do not share files with anyone. The
# directories are merged with gcov-tool afterwards, and the script names
# every process that wrote nothing (no descriptor to spare) or files it
# cannot read (cut short by a file-size limit), keeping the rest. A process
# ended by a signal writes nothing at all: counters are written on a normal
# exit only, so such launchers are missing without a word.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd -P)
started=$SECONDS

. .ci/packages.sh
mapfile -t missing < <(missing_packages cmake ninja-build g++ libgtest-dev libgmock-dev gcovr)
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "coverage: missing packages: ${missing[*]} (as root: apt-get install ${missing[*]})" >&2
    exit 1
  fi
  install_packages "${missing[@]}"
fi

cmake --preset coverage >/dev/null
cmake --build --preset coverage
build=$source_dir/build/coverage

# Where the compiler put the counters of one object: the directories above
# the build directory are stripped from every data file's name, so that
# each process's data has the build tree's layout.
recorded=$(grep -aoE -m 1 '/[^[:space:][:cntrl:]]*/CMakeFiles/velmor_core\.dir/src/manifest\.cpp\.gcda' \
  "$build/velmor") || {
  echo "coverage: $build/velmor names no data file: not a coverage build?" >&2
  exit 1
}
prefix=${recorded%/CMakeFiles/velmor_core.dir/*}
IFS=/ read -ra parts <<<"${prefix#/}"
strip=${#parts[@]}

find "$build" -name '*.gcda' -delete
data=$(mktemp -d "${TMPDIR:-/tmp}/velmor-coverage.XXXXXX")
trap 'rm -rf "$data"' EXIT
# Traversable by the user some tests run the launcher as; the directories
# below are theirs to write in, like /tmp.
chmod 0755 "$data"
mkdir -m 1777 "$data/shared"

status=0
log=$build/coverage-ctest.log
echo "== Tests (full log: $log)"
VELMOR_COVERAGE_DATA=$data GCOV_PREFIX=$data/shared/%p GCOV_PREFIX_STRIP=$strip \
  ctest --preset coverage "$@" >"$log" 2>&1 || status=$?
sed -n '/tests passed/,$p' "$log"

# Merge: one process's data at a time into the running total, which starts
# from what was written to the build tree itself. A set that does not merge
# whole (files cut short by a file-size limit) gives what files of it do.
total=$data/total
next=$data/next
single=$data/single
mkdir "$total"
(cd "$build" && find . -name '*.gcda' -exec cp --parents {} "$total" \;)
merge() {  # merge DIR: into the total; fails, changing nothing, unless cleanly
  rm -rf "$next"
  if [[ -z $(find "$total" -name '*.gcda' -print -quit) ]]; then
    gcov-tool rewrite -o "$next" "$1"  # the first: read and written again
  else
    gcov-tool merge -o "$next" "$total" "$1"
  fi >/dev/null 2>"$data/merge.err" &&
    ! grep -q . "$data/merge.err" && rm -rf "$total" && mv "$next" "$total"
}
whose() {  # whose DIR: the test whose process wrote DIR
  local command
  command=$(cat "$(dirname "$1")/command" 2>/dev/null) || command=${1#"$data"/}
  [[ $command =~ --gtest_filter=([^ ]*) ]] && command=${BASH_REMATCH[1]}
  echo "$command (pid ${1##*/})"
}
processes=0 others=0 empty=0 partial=0
for dir in "$data"/test.*/* "$data"/shared/*; do
  [[ -d $dir ]] || continue
  processes=$((processes + 1))
  [[ $(stat -c %u "$dir") -eq $(id -u) ]] || others=$((others + 1))
  mapfile -t files < <(cd "$dir" && find . -name '*.gcda')
  if ((${#files[@]} == 0)); then
    empty=$((empty + 1))
    echo "coverage: no data from $(whose "$dir"): it could not open its data files"
  elif ! merge "$dir"; then
    partial=$((partial + 1))
    why=$(head -n 1 "$data/merge.err")
    kept=0
    for file in "${files[@]}"; do
      rm -rf "$single" && mkdir -p "$single/$(dirname "$file")"
      cp "$dir/$file" "$single/$file"
      merge "$single" && kept=$((kept + 1))
    done
    echo "coverage: $kept of ${#files[@]} data files kept from $(whose "$dir"): ${why:-unreadable}"
  fi
done
(cd "$total" && find . -name '*.gcda' -exec cp --parents {} "$build" \;)

echo
echo "== Coverage of src/: data from $processes processes ($others as another user);" \
  "$empty wrote none, $partial only in part"
report=(gcovr --root "$source_dir" --filter "$source_dir/src/" --object-directory "$build"
  --exclude-throw-branches --exclude-unreachable-branches -j "$(nproc)")
"${report[@]}" --json "$data/coverage.json" "$build/CMakeFiles/velmor_core.dir" \
  "$build/CMakeFiles/velmor.dir" >/dev/null
gcovr --add-tracefile "$data/coverage.json" --root "$source_dir" --txt \
  --html-details "$build/coverage.html"
gcovr --add-tracefile "$data/coverage.json" --root "$source_dir" --txt --branches
echo "Line by line: $build/coverage.html ($((SECONDS - started)) s in all)"
if ((status != 0)); then
  echo "coverage: some tests failed (ctest exit status $status)" >&2
fi
exit "$status"
