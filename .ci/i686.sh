#!/usr/bin/env bash
# The whole suite built for 32-bit x86 Linux (Debian's g++-i686-linux-gnu)
# and run natively by this x86-64 kernel, on both start backends: proves
# large-file support (a manifest over 2 GiB) and 32-bit sizes. Skipped,
# saying why, where the kernel runs no 32-bit programs.
set -euo pipefail
cd "$(dirname "$0")/.."
stage="i686"
. .ci/packages.sh
. .ci/targets.sh

mapfile -t missing < <(missing_packages cmake ninja-build googletest g++-i686-linux-gnu)
if ((${#missing[@]})); then
  ((EUID == 0)) || skip "needs ${missing[*]} (apt-get install -y as root)"
  install_packages "${missing[@]}"
fi

# A kernel built without IA32 emulation, or booted with it off, runs none.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'int main() { return 0; }\n' >"$probe/probe.c"
i686-linux-gnu-gcc -o "$probe/probe" "$probe/probe.c"
"$probe/probe" 2>/dev/null || skip "this kernel does not run 32-bit x86 programs"

target_gtest i686 cmake/i686-linux-gnu.cmake
status=0
for backend in default portable; do
  target_build i686 "$backend"
  target_test i686 "$backend" -j 8 || status=1
done
exit "$status"
