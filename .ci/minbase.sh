#!/usr/bin/env bash
# Prints the path of a minimal Debian root file system (mmdebstrap's minbase
# variant, as a tarball) of this machine's own release, built from the mirror
# this machine's apt already uses, for this machine's architecture or the
# Debian architecture given. It is made once and kept under build/minbase/,
# so later runs reuse it; delete the file to make it anew. A foreign one
# needs its emulator registered with binfmt_misc (.ci/binfmt.sh), since
# mmdebstrap runs its packages' scripts.
#   tarball=$(bash .ci/minbase.sh [ARCH])
# Exits 77, saying why on standard error, where it cannot be made.
set -euo pipefail
cd "$(dirname "$0")/.."
# Standard output is the path alone; everything said goes to standard error.
exec 3>&1 1>&2
. .ci/say.sh

suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[[ -n $suite ]] || skip "no VERSION_CODENAME in /etc/os-release: not a Debian-like system"
arch=${1:-$(dpkg --print-architecture)}
tarball=$PWD/build/minbase/$suite-minbase.tar
[[ $arch == "$(dpkg --print-architecture)" ]] || tarball=$PWD/build/minbase/$suite-$arch-minbase.tar
if [[ -s $tarball ]]; then
  say "reusing $tarball"
  echo "$tarball" >&3
  exit 0
fi
((EUID == 0)) || skip "run as root: mmdebstrap installs as root here"

. .ci/packages.sh
# arch-test: how mmdebstrap learns that this machine runs a foreign one.
mapfile -t missing < <(missing_packages mmdebstrap arch-test)
install_packages "${missing[@]}"

# The archive that serves this release's main component, as apt sees it.
mirror=$(apt-get indextargets --format '$(RELEASE) $(COMPONENT) $(REPO_URI)' 'Identifier: Packages' |
  awk -v suite="$suite" '$1 == suite && $2 == "main" { print $3; exit }')
[[ -n $mirror ]] || skip "apt has no source for $suite main"
say "building $tarball from $mirror ($suite, minbase, $arch)"
mkdir -p "$(dirname "$tarball")"
retry mmdebstrap --quiet --variant=minbase --architectures="$arch" --format=tar "$suite" \
  "$tarball.part" "deb $mirror $suite main" ||
  unavailable "mmdebstrap could not build the $arch root file system from $mirror"
mv "$tarball.part" "$tarball"
echo "$tarball" >&3
