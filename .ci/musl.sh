#!/usr/bin/env bash
# The whole suite built for x86-64 Linux with musl (Zig 0.11's toolchain,
# the launcher linked statically) and run natively, on both start backends:
# the default build chooses its platform calls by what musl has, and the
# texts read musl's words.
set -euo pipefail
cd "$(dirname "$0")/.."
stage="musl"
. .ci/packages.sh
. .ci/targets.sh
. .ci/zig.sh

mapfile -t missing < <(missing_packages cmake ninja-build googletest file)
if ((${#missing[@]})); then
  ((EUID == 0)) || skip "needs ${missing[*]} (apt-get install -y as root)"
  install_packages "${missing[@]}"
fi
fetch_zig

target_gtest musl cmake/zig-x86_64-linux-musl.cmake
status=0
for backend in default portable; do
  target_build musl "$backend"
  if ! file "$(target_dir musl "$backend")/velmor" | grep -q 'statically linked'; then
    echo "the musl launcher is not linked statically" >&2
    status=1
  fi
  target_test musl "$backend" -j 8 || status=1
done
exit "$status"
