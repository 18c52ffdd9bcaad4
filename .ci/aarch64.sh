#!/usr/bin/env bash
# The whole test suite built for arm64 and run under qemu-user-static: the
# test programs run through the emulator, and the arm64 programs they start
# (the launcher, which starts the helper services) reach it through
# binfmt_misc. Installs what is missing, registers the emulator if need be,
# cross-builds GoogleTest from Debian's sources into build/aarch64-deps, then
# configures, builds and tests the `aarch64` preset. Where the kernel will not
# run arm64 programs through the emulator, the stage is skipped, saying why.
set -euo pipefail
cd "$(dirname "$0")/.."

stage="arm64 under qemu-user"
skip() {
  echo "== $stage: SKIPPED: $*"
  exit 0
}
elapsed() { echo "($((SECONDS - $1)) s)"; }

. .ci/packages.sh
mapfile -t missing < <(missing_packages cmake ninja-build libgtest-dev g++-aarch64-linux-gnu qemu-user-static binfmt-support)
if ((${#missing[@]})); then
  ((EUID == 0)) || skip "needs ${missing[*]} (apt-get install -y as root)"
  install_packages "${missing[@]}"
fi

# Registers qemu-aarch64 with binfmt_misc unless it already is; on failure
# leaves the reason in $refused. The F flag has the kernel open the
# emulator once, at registration, so it is found whatever the mount
# namespace or root of the program being started.
binfmt=/proc/sys/fs/binfmt_misc
entry=$binfmt/qemu-aarch64
refused=""
registered() { [[ -r $entry ]] && grep -qx enabled "$entry"; }
register_emulator() {
  registered && return 0
  if ((EUID != 0)); then
    refused="qemu-aarch64 is not registered with binfmt_misc, and only root can register it"
    return 1
  fi
  if [[ ! -e $binfmt/register ]] &&
    ! mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null; then
    refused="this kernel or container offers no binfmt_misc (mount at $binfmt refused)"
    return 1
  fi
  if [[ -e $entry ]]; then
    echo 1 >"$entry" 2>/dev/null || true
  else
    update-binfmts --enable qemu-aarch64 2>/dev/null || true
  fi
  if [[ ! -e $entry ]]; then
    # The same magic and mask as Debian's qemu-user-static registration.
    local interpreter=/usr/libexec/qemu-binfmt/aarch64-binfmt-P flags=PF
    if [[ ! -x $interpreter ]]; then
      interpreter=$(command -v qemu-aarch64-static) flags=F
    fi
    local magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
    local mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    printf '%s' ":qemu-aarch64:M::$magic:$mask:$interpreter:$flags" \
      >"$binfmt/register" 2>/dev/null || true
  fi
  registered && return 0
  refused="the kernel refused to register qemu-aarch64 with binfmt_misc"
  return 1
}
register_emulator || skip "$refused"
echo "== $stage: $(sed -n 's/^interpreter //p' "$entry") registered with binfmt_misc"

echo "== $stage: GoogleTest for the target"
started=$SECONDS
deps=$PWD/build/aarch64-deps
cmake -S /usr/src/googletest -B "$deps/googletest" -G Ninja --log-level=WARNING \
  --toolchain "$PWD/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_GMOCK=OFF
cmake --build "$deps/googletest"
cmake --install "$deps/googletest" >/dev/null
echo "GoogleTest $(elapsed "$started")"

echo "== $stage: configure and build"
started=$SECONDS
cmake --preset aarch64
echo "configure $(elapsed "$started")"
started=$SECONDS
cmake --build --preset aarch64
echo "build $(elapsed "$started")"

# The launcher exec'd by the kernel, as every test will: proves binfmt_misc
# hands arm64 programs to the emulator before a whole suite fails for it.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
if ! printed=$(cd "$probe" && "$OLDPWD/build/aarch64/velmor" 2>&1) ||
  [[ $printed != $'Velmor Engine v3 is starting up...\nVelmor Engine is running...' ]]; then
  echo "the kernel does not run build/aarch64/velmor through the emulator: $printed" >&2
  exit 1
fi

echo "== $stage: test"
started=$SECONDS
status=0
ctest --preset aarch64 || status=$?
echo "test $(elapsed "$started")"

# ctest shows no output for skipped tests; their reasons belong in the log.
log=build/aarch64/Testing/Temporary/LastTest.log
if [[ -r $log ]]; then
  awk '/^\[ RUN      \]/ { name = $4 }
       /: Skipped$/ { getline reason; print "skipped " name ": " reason }
       / not tried under / { print "part of " name " " $0 }' "$log"
fi
exit "$status"
