#!/usr/bin/env bash
# The release, made and checked as its users meet it, as root:
# - packaging/release.sh builds dist/, reusing the trees the platform jobs
#   built and tested (.ci/i686.sh, qemu.sh, macos.sh) where they are there;
# - dist/ holds exactly the files the README's Install section names, and
#   `sha256sum -c SHA256SUMS` passes;
# - each tarball holds one folder laid out as a prefix, with the launcher,
#   the manual page, the README, the changelogs, the licence and the demo;
# - each Linux launcher is a static ELF of its machine and runs the demo of
#   its own tarball with the exact lines, natively or under
#   qemu-user-static;
# - each macOS launcher is a Mach-O of its architecture that loads
#   libSystem alone, needs macOS 11 at most, and on arm64 carries a valid
#   ad-hoc signature (.ci/macho-check.py reads its bytes);
# - each OCI image archive holds the launcher of its tarball, named,
#   labelled and laid out as .ci/oci-check.py reads them;
# - each .deb passes `lintian -E -I --pedantic` with no error or warning,
#   then installs, runs the demo and is removed without a trace in a minimal
#   Debian root of its architecture (.ci/minbase.sh ARCH), entered with
#   chroot, foreign ones through qemu-user-static;
# - no artifact, nor any file in one, holds the build's path;
# - dist/ made again from a fresh clone in another directory, later, as
#   another user (nobody), under another host name and a umask of 077, is
#   byte-identical.
#   bash .ci/release-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

. .ci/say.sh
. tests/recipes/console.sh

((EUID == 0)) || fail "run as root: it installs packages, makes chroots and builds as another user"
. .ci/packages.sh
mapfile -t missing < <(missing_packages lintian mmdebstrap qemu-user-static binfmt-support python3 file util-linux)
install_packages "${missing[@]}"
. .ci/binfmt.sh

. .ci/scratch.sh
scratch release-check

echo "== packaging/release.sh"
bash packaging/release.sh
version=$(sed -n '/^project(velmor/,/)/s/^ *VERSION \([0-9.]*\)$/\1/p' CMakeLists.txt)

echo "== the files and their checksums"
# linux-ARCH qemu-name file(1)'s words for the machine; macos-ARCH
linux=("x86_64 - x86-64" "i686 i386 Intel 80386" "aarch64 aarch64 ARM aarch64"
  "armhf arm ARM, EABI5" "s390x s390x IBM S/390" "ppc64le ppc64le 64-bit PowerPC"
  "riscv64 riscv64 UCB RISC-V")
macos=(arm64 x86_64)
debs=(amd64 i386 arm64 armhf)
# linux-ARCH and its OCI architecture, for the image archives
images=("x86_64 amd64" "aarch64 arm64")
expected=(SHA256SUMS)
for entry in "${linux[@]}"; do expected+=("velmor-$version-linux-${entry%% *}.tar.gz"); done
for arch in "${macos[@]}"; do expected+=("velmor-$version-macos-$arch.tar.gz"); done
for arch in "${debs[@]}"; do expected+=("velmor_${version}_$arch.deb"); done
for entry in "${images[@]}"; do expected+=("velmor-$version-linux-${entry%% *}.oci.tar"); done
diff <(printf '%s\n' "${expected[@]}" | LC_ALL=C sort) <(ls dist | LC_ALL=C sort) ||
  fail "dist/ does not hold the release's files"
(cd dist && sha256sum --strict -c SHA256SUMS) || fail "sha256sum -c SHA256SUMS"
for file in "${expected[@]:1}"; do
  grep -qx "[0-9a-f]\{64\}  $file" dist/SHA256SUMS || fail "SHA256SUMS does not list $file"
done

# unpack OS-ARCH: the tarball's one folder under $work/OS-ARCH.
unpack() {
  local name=velmor-$version-$1 dir=$work/$1 path
  tar -tzf "dist/$name.tar.gz" | grep -v "^$name/" && fail "$name.tar.gz has members outside $name/"
  mkdir "$dir"
  tar -xzf "dist/$name.tar.gz" -C "$dir"
  for path in bin/velmor share/man/man1/velmor.1.gz share/doc/velmor/README.md \
    share/doc/velmor/CHANGELOG.md share/doc/velmor/changelog.gz share/doc/velmor/copyright \
    share/doc/velmor/examples/demo/manifest.json; do
    [[ -f $dir/$name/$path ]] || fail "$name.tar.gz lacks $path"
  done
  cmp -s README.md "$dir/$name/share/doc/velmor/README.md" || fail "$name.tar.gz's README is not this one"
  grep -q 'Permission is hereby granted' "$dir/$name/share/doc/velmor/copyright" ||
    fail "$name.tar.gz's copyright holds no licence"
  [[ $(stat -c %a "$dir/$name/bin/velmor") == 755 ]] || fail "$name/bin/velmor is not mode 755"
  prefix=$dir/$name
}

# demo_run DIR COMMAND...: the demo copied to DIR, run there by COMMAND.
demo_run() {
  local dir=$1
  shift
  cp -R "$prefix/share/doc/velmor/examples/demo" "$dir"
  (cd "$dir" && "$@") >"$dir.out"
  printf '%s\n' "${demo_lines[@]}" >"$dir.expected"
  expect_console "$dir.expected" "$dir.out"
}

# runs_here PROGRAM: whether this kernel runs PROGRAM itself (32-bit x86 on
# a kernel without IA32 emulation does not): in an empty folder it prints
# the two banners.
runs_here() {
  local empty=$work/empty
  mkdir -p "$empty"
  [[ $(cd "$empty" && "$1" 2>&1 </dev/null) == "$start_banner"$'\n'"$running_banner" ]]
}

echo "== the Linux launchers, each on the demo of its own tarball"
for entry in "${linux[@]}"; do
  read -r arch qemu words <<<"$entry"
  unpack "linux-$arch"
  described=$(file -b "$prefix/bin/velmor")
  [[ $described == ELF*"$words"*"statically linked"* ]] ||
    fail "linux-$arch/bin/velmor is not a static $words program: $described"
  if [[ $qemu == - ]] || { [[ $qemu == i386 ]] && runs_here "$prefix/bin/velmor"; }; then
    runner=()
  else
    runner=("$(command -v "qemu-$qemu-static")")
  fi
  demo_run "$work/demo-$arch" "${runner[@]}" "$prefix/bin/velmor"
  say "linux-$arch: $described; the demo's lines${runner:+ under $(basename "${runner[0]}")}"
done

echo "== the macOS launchers"
for arch in "${macos[@]}"; do
  unpack "macos-$arch"
  python3 .ci/macho-check.py "$prefix/bin/velmor" "$arch" || fail "macos-$arch/bin/velmor"
done

echo "== the OCI image archives (.ci/oci-check.py)"
for entry in "${images[@]}"; do
  read -r arch oci <<<"$entry"
  python3 .ci/oci-check.py "dist/velmor-$version-linux-$arch.oci.tar" \
    "$work/linux-$arch/velmor-$version-linux-$arch" "$oci" "$version" "$(git rev-parse HEAD)" \
    "${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}" || fail "velmor-$version-linux-$arch.oci.tar"
done

echo "== the Debian packages"
# in_root SCRIPT: SCRIPT run by the root file system's own shell.
in_root() { chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin /bin/sh -ec "$1"; }
for arch in "${debs[@]}"; do
  deb=$root/dist/velmor_${version}_$arch.deb
  [[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || fail "$deb is for $(dpkg-deb -f "$deb" Architecture)"
  [[ -z $(dpkg-deb -f "$deb" Depends) ]] || fail "$deb depends on $(dpkg-deb -f "$deb" Depends)"
  lintian -E -I --pedantic "$deb" 2>&1 | grep -v '^running with root privileges' | tee "$work/lintian-$arch" || true
  ! grep -qE '^[EW]: ' "$work/lintian-$arch" || fail "lintian reports errors or warnings for $arch"
  mkdir "$work/deb-$arch"
  dpkg-deb -x "$deb" "$work/deb-$arch"
  dpkg-deb -e "$deb" "$work/deb-$arch/DEBIAN"

  case $arch in
    arm64) qemu=aarch64 ;;
    armhf) qemu=arm ;;
    *) qemu="" ;;
  esac
  if [[ -n $qemu ]] && ! register_emulator "$qemu"; then
    say "velmor_${version}_$arch.deb not installed: $refused"
    continue
  fi
  status=0
  tarball=$(bash .ci/minbase.sh "$arch") || status=$?
  ((status != 77)) || { say "velmor_${version}_$arch.deb not installed: no $arch root file system here"; continue; }
  ((status == 0)) || fail "could not make the $arch root file system"
  chroot_dir=$work/root-$arch
  unpack_root "$tarball" "$chroot_dir"
  cp "$deb" "$chroot_dir/tmp/"
  in_root "dpkg -i /tmp/$(basename "$deb")" >"$work/dpkg-$arch.log" 2>&1 ||
    { cat "$work/dpkg-$arch.log"; fail "dpkg -i in the $arch root"; }
  in_root 'cp -R /usr/share/doc/velmor/examples/demo /tmp/demo && cd /tmp/demo && velmor' \
    >"$work/installed-$arch.out"
  printf '%s\n' "${demo_lines[@]}" >"$work/installed.expected"
  expect_console "$work/installed.expected" "$work/installed-$arch.out"
  in_root 'dpkg -r velmor' >>"$work/dpkg-$arch.log" 2>&1 ||
    { cat "$work/dpkg-$arch.log"; fail "dpkg -r in the $arch root"; }
  left=$(cd "$chroot_dir" && find usr -path '*velmor*' ! -path 'usr/share/doc/velmor' 2>/dev/null | tr '\n' ' ')
  [[ -z $left && ! -e $chroot_dir/usr/share/doc/velmor ]] || fail "left in the $arch root after dpkg -r: $left"
  say "velmor_${version}_$arch.deb: lintian-clean; installed, ran the demo and removed in a $arch minbase root"
done

# A host or user name may be any short string a binary holds by chance;
# the second build below, under other ones, shows none of them gets in.
echo "== no build path in any artifact"
leaks=$(grep -rlaF -e "$root" dist "$work"/linux-* "$work"/macos-* "$work"/deb-* || true)
[[ -z $leaks ]] || fail "the build's path ($root) in: $leaks"

echo "== the same bytes from another clone, directory, user, host name and time"
commit=$(git rev-parse HEAD)
again=$work/elsewhere/somewhere-else/velmor
mkdir -p "$(dirname "$again")"
chmod 755 "$work" "$work/elsewhere" "$(dirname "$again")"
(umask 077 && git clone --quiet --no-checkout "$root" "$again" && git -C "$again" checkout --quiet --detach "$commit")
# The same Zig package, unpacked, so that the second build fetches nothing.
mkdir -p "$again/build"
cp -a build/zig "$again/build/zig"
chown -R nobody: "$again"
started=$SECONDS
unshare --uts /bin/sh -c 'hostname velmor-second-build && exec "$@"' sh \
  setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups -- \
  /usr/bin/env -i HOME="$again" PATH=/usr/local/bin:/usr/bin:/bin TZ=Pacific/Kiritimati LANG=C.UTF-8 \
  /bin/sh -c 'umask 077 && cd "$1" && echo "as $(id -un) on $(hostname), umask $(umask)" &&
    exec bash packaging/release.sh' sh "$again" \
  >"$work/second.log" 2>&1 || { tail -40 "$work/second.log"; fail "the second build"; }
[[ $(head -1 "$work/second.log") == "as nobody on velmor-second-build, umask 0077" ]] ||
  fail "the second build ran $(head -1 "$work/second.log")"
say "second build in $again, $(head -1 "$work/second.log"): $((SECONDS - started)) s"
if ! diff <(cd dist && sha256sum -- *) <(cd "$again/dist" && sha256sum -- *); then
  for file in "${expected[@]}"; do
    cmp -s "dist/$file" "$again/dist/$file" && continue
    case $file in
      *.tar.gz) diff <(tar -tvzf "dist/$file") <(tar -tvzf "$again/dist/$file") || true ;;
      *.oci.tar) diff <(tar -tvf "dist/$file") <(tar -tvf "$again/dist/$file") || true ;;
      *.deb) diff <(dpkg-deb -c "dist/$file") <(dpkg-deb -c "$again/dist/$file") || true ;;
    esac
  done
  fail "a second build from $again differs"
fi
say "ok: ${#expected[@]} files, the same bytes from both builds"
