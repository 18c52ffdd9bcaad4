#!/usr/bin/env bash
# The whole suite built by Debian's clang against LLVM's C++ library
# (libc++, as on macOS and the BSDs) instead of libstdc++, on both start
# backends, with warnings as errors; then clang with libstdc++, built only. GoogleTest is built from Debian's
# sources with the same library, since the packaged one uses libstdc++.
set -euo pipefail
cd "$(dirname "$0")/.."
stage="clang with libc++"
. .ci/packages.sh
. .ci/targets.sh

mapfile -t missing < <(missing_packages cmake ninja-build clang libc++-dev libc++abi-dev googletest libgtest-dev)
if ((${#missing[@]})); then
  ((EUID == 0)) || skip "needs ${missing[*]} (apt-get install -y as root)"
  install_packages "${missing[@]}"
fi

target_gtest clang-libcxx "" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  "-DCMAKE_CXX_FLAGS=-stdlib=libc++" "-DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++"
status=0
for backend in default portable; do
  target_build clang-libcxx "$backend"
  target_test clang-libcxx "$backend" -j 8 || status=1
done

# clang with its usual library, libstdc++, warnings as errors: built only,
# since the code that runs is what g++ builds with the same library.
stage="clang with libstdc++"
echo "== $stage: configure and build (build/clang-libstdcxx)"
started=$SECONDS
cmake -S . -B build/clang-libstdcxx -G Ninja --log-level=WARNING -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVELMOR_WERROR=ON
cmake --build build/clang-libstdcxx
echo "build $(elapsed "$started")"
exit "$status"
