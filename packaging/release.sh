#!/usr/bin/env bash
# Builds the release into dist/, from the working tree (a release is made
# from a clean checkout of its commit; uncommitted changes are warned of),
# one tarball per platform of packaging/platforms.txt, a Debian package for
# those that name a Debian architecture, and SHA256SUMS over all of them:
#   velmor-VERSION-linux-ARCH.tar.gz   the launcher linked statically against glibc
#   velmor-VERSION-macos-ARCH.tar.gz   linked against libSystem only, macOS 11 or
#                                      later, arm64 signed ad hoc
#   velmor_VERSION_ARCH.deb
#   velmor-VERSION-linux-ARCH.oci.tar  for the platforms packaged for amd64 and arm64,
#                                      an OCI image archive of the static launcher
#                                      (packaging/oci-image.sh)
#   velmor-VERSION-source.tar.gz       the commit's files (git archive), from which
#                                      this script makes the same dist/ again
#   SHA256SUMS
#
#   bash packaging/release.sh
#
# It refuses a version that either changelog lacks, or that they date
# differently. Each tarball holds one folder, velmor-VERSION-OS-ARCH/, laid
# out as an install prefix: bin/velmor, share/man/man1/velmor.1.gz and
# share/doc/velmor/ (README.md, CHANGELOG.md, changelog.gz, copyright with
# the licence, build-info.txt and the demo). Each package is what
# `cpack -G DEB` makes of the same build.
#
# Reproducible: every time stamp is SOURCE_DATE_EPOCH, the last commit's time
# unless it is set; archives list their members sorted, owned by root, with
# modes spelled out; nothing of the build's path, host, user, umask, CPU
# count or clock gets in. Two runs from different clones give the same bytes.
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
. .ci/project.sh
stage=release
. .ci/packages.sh
. .ci/zig.sh
. packaging/release-flags.sh

version=$(project_version)
changelogs_agree "$version"

[[ $(uname -s) == Linux && $(uname -m) == x86_64 ]] ||
  fail "builds on x86-64 Linux only (this is $(uname -s) $(uname -m))"
# os arch preset triple deb qemu tested machine, and the tree of each
mapfile -t platforms < <(platforms)
tree_of() { if [[ $1 == default ]]; then echo build/dist-x86_64; else echo "build/$1"; fi; }
needed=(cmake ninja-build g++ gzip git)
for platform in "${platforms[@]}"; do
  read -r _ _ _ triple _ <<<"$platform"
  [[ $triple == - ]] || needed+=("g++-$triple")
done
mapfile -t missing < <(missing_packages "${needed[@]}")
if ((${#missing[@]})); then
  ((EUID == 0)) || fail "needs ${missing[*]} (as root: apt-get install -y ${missing[*]})"
  install_packages "${missing[@]}"
fi
# Zig is needed here: a release without its macOS files is no release.
CI=true fetch_zig

# A checkout, or the source archive, where git archive wrote the commit
# and its time into packaging/commit.
if [[ -e .git ]] && git rev-parse --verify --quiet HEAD >/dev/null 2>&1; then
  checkout=true
  commit=$(git rev-parse HEAD)
  commit_time=$(git log -1 --format=%ct)
else
  checkout=false
  read -r commit commit_time <packaging/commit
  [[ $commit =~ ^[0-9a-f]{40}$ ]] || fail "neither a git checkout nor a source archive of one"
fi
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$commit_time}
export SOURCE_DATE_EPOCH
# Locale, time zone and umask of the caller reach no artifact.
export LC_ALL=C TZ=UTC
umask 022
say "velmor $version, commit $commit, SOURCE_DATE_EPOCH $SOURCE_DATE_EPOCH ($(date -u -d "@$SOURCE_DATE_EPOCH" '+%F %T UTC'))"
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
  read -r os arch preset _ <<<"$platform"
  tree=$(tree_of "$preset")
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
  read -r os arch preset _ deb _ <<<"$platform"
  tree=$(tree_of "$preset")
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

# The images, of the Linux platforms packaged for amd64 and arm64,
# labelled with the commit.
for platform in "${platforms[@]}"; do
  read -r os arch _ _ deb _ <<<"$platform"
  [[ $os == linux && ($deb == amd64 || $deb == arm64) ]] || continue
  bash packaging/oci-image.sh "$work/velmor-$version-linux-$arch" "$deb" "$version" "$commit" \
    "dist/velmor-$version-linux-$arch.oci.tar"
done

# The source, as git archive gives it: its tar headers carry the commit's
# time and id. Only a checkout can make it again.
if $checkout; then
  git archive --format=tar --prefix="velmor-$version/" "$commit" | gzip -9 -n >"dist/velmor-$version-source.tar.gz"
else
  say "not a git checkout: no velmor-$version-source.tar.gz; check the others with sha256sum --ignore-missing -c"
fi

(cd dist && sha256sum -- *.tar.gz *.deb *.oci.tar >SHA256SUMS)
say "dist/:"
(cd dist && ls -l --time-style=+ -- * | awk '{ print "  " $5 "\t" $NF }')
