#!/usr/bin/env bash
# Checks that a portable-backend build of the launcher's own objects calls
# nothing that only Linux or glibc has: the nearest check this machine has
# for what macOS and the BSDs compile. (g++ on glibc always defines
# _GNU_SOURCE, so compiling in a strict POSIX mode alone would prove little.)
#
#   .ci/portable-symbols.sh [BUILD_DIR]      default: build/portable
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/portable}
objects=("$build"/CMakeFiles/velmor_core.dir/src/*.o "$build"/CMakeFiles/velmor.dir/src/*.o)
linux_only='^(clone|__clone|clone3|close_range|sched_getaffinity|strerrordesc_np|sigdescr_np|pipe2|dup3|prctl|mallopt|pidfd_open|waitid_np)$'
if ! grep -q 'VELMOR_SPAWNER:STRING=portable' "$build/CMakeCache.txt"; then
  echo "$build is not a portable-backend build" >&2
  exit 2
fi
found=$(nm -u "${objects[@]}" | awk 'NF == 2 && $1 == "U" { print $2 }' | sort -u | grep -E "$linux_only" || true)
if [[ -n $found ]]; then
  echo "portable objects reference Linux- or glibc-only symbols:" >&2
  for symbol in $found; do
    echo "  $symbol, in: $(nm -u -A "${objects[@]}" | awk -v s="$symbol" '$NF == s { sub(":.*", "", $1); print $1 }' | xargs -n1 basename | tr '\n' ' ')" >&2
  done
  exit 1
fi
echo "portable objects: ${#objects[@]} checked, no Linux- or glibc-only symbol"
