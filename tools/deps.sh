#!/usr/bin/env bash
# Installs what building the launcher needs, on Debian 12 or a derivative:
#   bash tools/deps.sh          g++, CMake and Ninja: the launcher alone
#   bash tools/deps.sh tests    and what the tests use: GoogleTest, python3
#                               and file (the troubleshooting checks)
# As root it installs with apt-get; as another user through sudo, where the
# user may use it (sudo may ask for the password); otherwise it names the
# packages to install as root and stops. With everything installed it does
# nothing and needs no root. Without apt-get (another system) it only
# checks for the commands and names the missing ones.
set -euo pipefail
cd "$(dirname "$0")/.."
said_by=deps
. .ci/packages.sh

packages=(g++ cmake ninja-build)
commands=(g++ cmake ninja)
case ${1:-} in
  "") ;;
  tests)
    packages+=(libgtest-dev libgmock-dev python3 file)
    commands+=(python3 file)
    ;;
  *)
    echo "usage: bash tools/deps.sh [tests]" >&2
    exit 2
    ;;
esac

if ! command -v apt-get >/dev/null || ! command -v dpkg-query >/dev/null; then
  missing=()
  for command in "${commands[@]}"; do
    command -v "$command" >/dev/null || missing+=("$command")
  done
  ((${#missing[@]} == 0)) || fail "no apt-get here: install ${missing[*]} (and GoogleTest for the tests) yourself"
  exit 0
fi

mapfile -t missing < <(missing_packages "${packages[@]}")
((${#missing[@]})) || exit 0
if ((EUID != 0)); then
  refused="needs ${missing[*]}; as root: apt-get update && apt-get install -y ${missing[*]}"
  command -v sudo >/dev/null || fail "$refused"
  # Without a password where sudo allows it, else asking on the terminal.
  sudo -n true 2>/dev/null || sudo -v || fail "$refused"
  as_root=sudo
fi
say "installing ${missing[*]}${as_root:+ through sudo}"
install_packages "${missing[@]}"
