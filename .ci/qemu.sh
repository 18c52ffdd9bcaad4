#!/usr/bin/env bash
# The whole test suite cross-built for another machine and run under
# qemu-user-static, on both start backends:
#
#   .ci/qemu.sh PRESET     aarch64, s390x, armhf, ppc64le or riscv64: the
#                          platforms of packaging/platforms.txt tested "qemu"
#
# The test programs run through the emulator, and the target's programs they
# start (the launcher, which starts the helper services) reach it through
# binfmt_misc. Installs what is missing, registers the emulator if need be,
# cross-builds GoogleTest from Debian's sources once, then configures, builds
# and tests the preset of that name. A test that times out under emulation
# is run once more (the emulator is slow and the machine shared); what qemu
# itself cannot hold the tests skip, each saying why. Where the kernel will
# not run the target's programs through the emulator, the job is skipped,
# saying why.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${1:?usage: .ci/qemu.sh PRESET, a preset of packaging/platforms.txt tested under qemu}
. .ci/project.sh
row=$(platforms | awk -v preset="$preset" '$3 == preset && $7 == "qemu"')
[[ -n $row ]] || fail "no platform of packaging/platforms.txt is tested under qemu with the preset $preset"
read -r _ _ _ triple _ qemu _ <<<"$row"
stage="$preset under qemu-user"
. .ci/packages.sh
. .ci/targets.sh
. tests/recipes/console.sh

mapfile -t missing < <(missing_packages cmake ninja-build googletest "g++-$triple" qemu-user-static binfmt-support)
if ((${#missing[@]})); then
  ((EUID == 0)) || skip "needs ${missing[*]} (apt-get install -y as root)"
  install_packages "${missing[@]}"
fi

. .ci/binfmt.sh
register_emulator "$qemu" || skip "$refused"
echo "== $stage: $(sed -n 's/^interpreter //p' "/proc/sys/fs/binfmt_misc/qemu-$qemu") registered with binfmt_misc"

target_gtest "$preset" "cmake/$triple.cmake"

# Emulated suites are CI's largest cost. On a small machine (fewer than 6
# cores) the portable backend is run under emulation for arm64 only, so that
# the whole of .ci/run stays inside CI's time; it says so.
backends=(default portable)
if [[ $preset != aarch64 ]] && (($(nproc) < 6)); then
  backends=(default)
  echo "== $stage: portable backend SKIPPED: $(nproc) cores; under emulation it runs for arm64 only on a machine this small"
fi

status=0
for backend in "${backends[@]}"; do
  target_build "$preset" "$backend"
  dir=$(target_dir "$preset" "$backend")
  # The launcher exec'd by the kernel, as every test will: proves binfmt_misc
  # hands the target's programs to the emulator before a whole suite fails
  # for it.
  probe=$(mktemp -d)
  if ! printed=$(cd "$probe" && "$OLDPWD/$dir/velmor" 2>&1) ||
    [[ $printed != "$start_banner"$'\n'"$running_banner" ]]; then
    rmdir "$probe"
    echo "the kernel does not run $dir/velmor through the emulator: $printed" >&2
    exit 1
  fi
  rmdir "$probe"
  # qemu-user's own fork can deadlock in the child of a many-threaded
  # program (seen on armhf: the forked emulator waiting on a lock of its own
  # before the program's exec), which fails the test it happens in: a test
  # that fails or times out here is run once more.
  target_test "$preset" "$backend" -j 8 --timeout 600 --repeat until-pass:2 || status=1
done
exit "$status"
