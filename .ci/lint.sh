#!/usr/bin/env bash
# Every C and C++ file as clang-format lays it out, and clang-tidy's checks
# (.clang-tidy) on the launcher's sources, against the release build's
# compile commands.
set -euo pipefail
cd "$(dirname "$0")/.."

. .ci/packages.sh
mapfile -t missing < <(missing_packages clang-format clang-tidy)
install_packages "${missing[@]}"

git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
echo "clang-format: every file as laid out"

[[ -f build/release/compile_commands.json ]] || cmake --preset release >/dev/null
run-clang-tidy -quiet -p build/release "$PWD/src/.*\\.cpp\$" >build/clang-tidy.log 2>&1 || {
  grep -E "(warning|error):" build/clang-tidy.log | sort -u >&2
  echo "clang-tidy: findings above (full log: build/clang-tidy.log)" >&2
  exit 1
}
echo "clang-tidy: no finding in src/"
