#!/usr/bin/env bash
# Builds the release into dist/, from the working tree (a release is made
# from a clean checkout of its commit; uncommitted changes are warned of):
#   velmor-VERSION-linux-ARCH.tar.gz   x86_64 i686 aarch64 armhf s390x ppc64le riscv64,
#                                      the launcher linked statically against glibc
#   velmor-VERSION-macos-ARCH.tar.gz   arm64 x86_64, linked against libSystem only,
#                                      macOS 11 or later, arm64 signed ad hoc
#   velmor_VERSION_ARCH.deb            amd64 i386 arm64 armhf
#   velmor-VERSION-linux-ARCH.oci.tar  x86_64 aarch64, an OCI image archive of the
#                                      static launcher (packaging/oci-image.sh)
#   SHA256SUMS                         over all of them
#
#   bash packaging/release.sh
#
# Each tarball holds one folder, velmor-VERSION-OS-ARCH/, laid out as an
# install prefix: bin/velmor, share/man/man1/velmor.1.gz and share/doc/velmor/
# (README.md, CHANGELOG.md, changelog.gz, copyright with the licence, and the
# demo). Each package is what `cpack -G DEB` makes of the same build.
#
# Reproducible: every time stamp is SOURCE_DATE_EPOCH, the last commit's time
# unless it is set; archives list their members sorted, owned by root, with
# modes spelled out; nothing of the build's path, host, user, umask or clock
# gets in. Two runs from different clones give the same bytes.
#
# Linux x86_64 is built with this machine's g++, so it must be an x86-64
# Debian (or derivative); the other Linux targets use Debian's cross
# compilers, macOS Zig 0.11 (.ci/zig.sh). As root it installs what is
# missing; otherwise it names the packages and stops. A target's tree is
# build/PRESET, the one its platform job (.ci/*.sh) builds and tests, so a
# CI run that has tested it only packages it here.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

said_by=release
. .ci/say.sh
# .ci/zig.sh ends a job it cannot serve through skip; here that is a failure.
skip() { fail "$*"; }
stage=release
. .ci/packages.sh
. .ci/zig.sh
. packaging/release-flags.sh

# os arch preset tree debian-architecture ("-": no package)
platforms=(
  "linux x86_64 default build/dist-x86_64 amd64"
  "linux i686 i686 build/i686 i386"
  "linux aarch64 aarch64 build/aarch64 arm64"
  "linux armhf armhf build/armhf armhf"
  "linux s390x s390x build/s390x -"
  "linux ppc64le ppc64le build/ppc64le -"
  "linux riscv64 riscv64 build/riscv64 -"
  "macos arm64 macos-arm64 build/macos-arm64 -"
  "macos x86_64 macos-x86-64 build/macos-x86-64 -"
)

[[ $(uname -s) == Linux && $(uname -m) == x86_64 ]] ||
  fail "builds on x86-64 Linux only (this is $(uname -s) $(uname -m))"
needed=(cmake ninja-build g++ gzip git)
for triple in i686-linux-gnu aarch64-linux-gnu arm-linux-gnueabihf s390x-linux-gnu \
  powerpc64le-linux-gnu riscv64-linux-gnu; do
  needed+=("g++-$triple")
done
mapfile -t missing < <(missing_packages "${needed[@]}")
if ((${#missing[@]})); then
  ((EUID == 0)) || fail "needs ${missing[*]} (as root: apt-get install -y ${missing[*]})"
  install_packages "${missing[@]}"
fi
fetch_zig

if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
    fail "not a git checkout: set SOURCE_DATE_EPOCH to the release's time"
fi
export SOURCE_DATE_EPOCH
# Locale, time zone and umask of the caller reach no artifact.
export LC_ALL=C TZ=UTC
umask 022
version=$(sed -n '/^project(velmor/,/)/s/^ *VERSION \([0-9.]*\)$/\1/p' CMakeLists.txt)
[[ -n $version ]] || fail "no VERSION in CMakeLists.txt's project()"
say "velmor $version, SOURCE_DATE_EPOCH $SOURCE_DATE_EPOCH ($(date -u -d "@$SOURCE_DATE_EPOCH" '+%F %T UTC'))"
if [[ -n $(git status --porcelain --untracked-files=no 2>/dev/null) ]]; then
  say "warning: uncommitted changes are part of this build, and of no commit"
fi

logs=build/dist-logs
rm -rf dist "$logs"
mkdir -p dist "$logs"

# build PRESET TREE: the launcher, its manual page and the Debian changelog
# in TREE. A tree its platform job made keeps that job's tests switched on
# (the preset would switch them on in a tree of ours, without GoogleTest).
build() {
  local preset=$1 tree=$2 testing=OFF
  if [[ -f $tree/CMakeCache.txt ]]; then
    testing=$(sed -n 's/^BUILD_TESTING:BOOL=//p' "$tree/CMakeCache.txt")
  fi
  cmake --preset "$preset" -B "$tree" --log-level=WARNING "${release_flags[@]}" \
    "-DBUILD_TESTING=${testing:-OFF}" &&
    cmake --build "$tree" --target velmor velmor_man velmor_changelog
}

# Builds run side by side, as many as there are cores: a configure is mostly
# one compiler at a time.
started=$SECONDS
running=0
pids=()
names=()
for platform in "${platforms[@]}"; do
  read -r os arch preset tree deb <<<"$platform"
  if ((running >= $(nproc))); then
    wait -n || true
    ((running--))
  fi
  build "$preset" "$tree" >"$logs/$os-$arch.log" 2>&1 &
  pids+=($!)
  names+=("$os-$arch")
  ((++running))
done
status=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[i]}"; then
    tail -n 30 "$logs/${names[i]}.log" >&2
    echo "release: the ${names[i]} build failed (log: $logs/${names[i]}.log)" >&2
    status=1
  fi
done
((status == 0)) || exit 1
say "built ${#platforms[@]} launchers in $((SECONDS - started)) s"

# The staged files' own times and modes do not count: tar gives every member
# the epoch, root as owner and the modes set here.
archive() { # archive DIR NAME: DIR/NAME/ as dist/NAME.tar.gz
  find "$1/$2" -type d -exec chmod 755 {} +
  tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
    --mtime="@$SOURCE_DATE_EPOCH" -C "$1" -cf - "$2" | gzip -9 -n >"dist/$2.tar.gz"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for platform in "${platforms[@]}"; do
  read -r os arch preset tree deb <<<"$platform"
  name=velmor-$version-$os-$arch
  cmake --install "$tree" --prefix "$work/$name" >"$logs/$os-$arch.install.log"
  archive "$work" "$name"
  if [[ $deb != - ]]; then
    # CPack's own packaging directory, apart from the platform job's.
    (cd "$tree" && cpack -G DEB -B "$root/$tree/release-package" \
      -D CPACK_DEBIAN_PACKAGE_ARCHITECTURE="$deb" -D CPACK_STRIP_FILES=OFF) \
      >"$logs/$os-$arch.cpack.log" || { cat "$logs/$os-$arch.cpack.log" >&2; fail "cpack for $deb"; }
    mv "$tree/release-package/velmor_${version}_$deb.deb" dist/
  fi
done

# The images, labelled with the commit.
revision=$(git rev-parse HEAD 2>/dev/null) || say "warning: not a git checkout: the images name no commit"
for image in "x86_64 amd64" "aarch64 arm64"; do
  read -r arch oci <<<"$image"
  bash packaging/oci-image.sh "$work/velmor-$version-linux-$arch" "$oci" "$version" "${revision:-}" \
    "dist/velmor-$version-linux-$arch.oci.tar"
done

(cd dist && sha256sum -- *.tar.gz *.deb *.oci.tar >SHA256SUMS)
say "dist/:"
(cd dist && ls -l --time-style=+ -- * | awk '{ print "  " $5 "\t" $NF }')
