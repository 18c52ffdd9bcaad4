#!/usr/bin/env bash
# The launcher and the whole test suite compiled and linked for macOS, arm64
# and x86-64, through Zig 0.11's cross toolchain (clang with the macOS
# system headers and libraries) and the project's own CMake, with warnings
# as errors. Nothing can run here: this proves that it builds, and with the
# platform calls macOS has (vfork, no -static).
set -euo pipefail
cd "$(dirname "$0")/.."
stage="macOS"
. .ci/packages.sh
. .ci/targets.sh
. .ci/zig.sh

mapfile -t missing < <(missing_packages cmake ninja-build googletest file)
if ((${#missing[@]})); then
  ((EUID == 0)) || skip "needs ${missing[*]} (apt-get install -y as root)"
  install_packages "${missing[@]}"
fi
fetch_zig

for arch in arm64 x86-64; do
  case $arch in
    arm64) target=aarch64-macos machine=arm64 ;;
    x86-64) target=x86_64-macos machine=x86_64 ;;
  esac
  stage="macOS $arch"
  target_gtest "macos-$arch" "cmake/zig-$target.cmake"
  target_build "macos-$arch" default
  dir=build/macos-$arch
  if grep -qE '(^|[[:space:]])-static([[:space:]]|$)' "$dir/build.ninja"; then
    echo "$dir links with -static, which Apple's linker refuses" >&2
    exit 1
  fi
  for program in velmor tests/velmor_core_tests tests/velmor_e2e_tests tests/velmor_fault_tests; do
    described=$(file -b "$dir/$program")
    [[ $described == *Mach-O*"$machine"* ]] || {
      echo "$dir/$program is not a macOS $machine program: $described" >&2
      exit 1
    }
  done
  echo "== $stage: launcher and tests are Mach-O $machine programs"
done
