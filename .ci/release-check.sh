#!/usr/bin/env bash
# The release, made and checked as its users meet it, as root:
# - packaging/release.sh builds dist/, reusing the trees the platform jobs
#   built and tested (.ci/i686.sh, qemu.sh, macos.sh) where they are there;
# - dist/ holds exactly the files of packaging/platforms.txt (a tarball
#   each, a .deb for each Debian architecture), the source archive and
#   SHA256SUMS, and `sha256sum -c SHA256SUMS` passes;
# - each tarball holds one folder laid out as a prefix, with the launcher,
#   the manual page, the README, the changelogs, the licence, build-info.txt
#   and the demo; each launcher and build-info.txt name the version and
#   the commit;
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
# - the source archive holds the commit's files;
# - the README's download lines install the x86-64 tarball into a prefix,
#   and its uninstall line removes it;
# - no artifact, nor any file in one, holds the build's path;
# - dist/ made again as the README checks a download, from the source
#   archive unpacked in another directory, later, on another number of CPUs
#   (one, by taskset), as another user (nobody), under another host name
#   and a umask of 077, is byte-identical.
#   bash .ci/release-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

. .ci/say.sh
. .ci/project.sh
. tests/recipes/console.sh

((EUID == 0)) || fail "run as root: it installs packages, makes chroots and builds as another user"
. .ci/packages.sh
mapfile -t missing < <(missing_packages lintian mmdebstrap qemu-user-static binfmt-support python3 file util-linux)
install_packages "${missing[@]}"
. .ci/binfmt.sh

. .ci/scratch.sh
scratch release-check

commit=$(git rev-parse HEAD)
version=$(project_version)
echo "== packaging/release.sh"
bash packaging/release.sh

echo "== the files and their checksums"
mapfile -t platforms < <(platforms)
expected=(SHA256SUMS "velmor-$version-source.tar.gz")
# The Linux platforms packaged for amd64 and arm64 also get an image archive
# (linux-ARCH and its OCI architecture).
images=()
for platform in "${platforms[@]}"; do
  read -r os arch _ _ deb _ <<<"$platform"
  expected+=("velmor-$version-$os-$arch.tar.gz")
  [[ $deb == - ]] || expected+=("velmor_${version}_$deb.deb")
  if [[ $os == linux && ($deb == amd64 || $deb == arm64) ]]; then
    images+=("$arch $deb")
    expected+=("velmor-$version-linux-$arch.oci.tar")
  fi
done
diff <(printf '%s\n' "${expected[@]}" | LC_ALL=C sort) <(ls dist | LC_ALL=C sort) ||
  fail "dist/ does not hold the release's files"
(cd dist && sha256sum --strict -c SHA256SUMS) || fail "sha256sum -c SHA256SUMS"
for file in "${expected[@]:1}"; do
  grep -qx "[0-9a-f]\{64\}  $file" dist/SHA256SUMS || fail "SHA256SUMS does not list $file"
done

echo "== the source archive"
mkdir "$work/source"
tar -xzf "dist/velmor-$version-source.tar.gz" -C "$work/source"
mkdir "$work/source-expected"
git archive --format=tar --prefix="velmor-$version/" "$commit" | tar -x -C "$work/source-expected"
diff -r "$work/source-expected" "$work/source" >/dev/null || fail "the source archive is not the commit's files"
[[ $(cat "$work/source/velmor-$version/packaging/commit") == "$commit $(git log -1 --format=%ct "$commit")" ]] ||
  fail "the source archive's packaging/commit does not name $commit"
say "velmor-$version-source.tar.gz: the files of $commit"

# unpack OS-ARCH: the tarball's one folder under $work/OS-ARCH.
unpack() {
  local name=velmor-$version-$1 dir=$work/$1 path
  tar -tzf "dist/$name.tar.gz" | grep -v "^$name/" && fail "$name.tar.gz has members outside $name/"
  mkdir "$dir"
  tar -xzf "dist/$name.tar.gz" -C "$dir"
  for path in bin/velmor share/man/man1/velmor.1.gz share/doc/velmor/README.md \
    share/doc/velmor/CHANGELOG.md share/doc/velmor/changelog.gz share/doc/velmor/copyright \
    share/doc/velmor/build-info.txt share/doc/velmor/examples/demo/manifest.json; do
    [[ -f $dir/$name/$path ]] || fail "$name.tar.gz lacks $path"
  done
  cmp -s README.md "$dir/$name/share/doc/velmor/README.md" || fail "$name.tar.gz's README is not this one"
  grep -q 'Permission is hereby granted' "$dir/$name/share/doc/velmor/copyright" ||
    fail "$name.tar.gz's copyright holds no licence"
  [[ $(stat -c %a "$dir/$name/bin/velmor") == 755 ]] || fail "$name/bin/velmor is not mode 755"
  # The build's identity, as the README tells a user to find it.
  # Not grep -q: its early exit would fail tr with SIGPIPE, and so the pipe.
  tr '\0' '\n' <"$dir/$name/bin/velmor" | grep -a "@(#)velmor $version commit $commit\$" >/dev/null ||
    fail "$name/bin/velmor does not carry \"@(#)velmor $version commit $commit\""
  grep -qx "commit: $commit" "$dir/$name/share/doc/velmor/build-info.txt" &&
    grep -qx "velmor $version" "$dir/$name/share/doc/velmor/build-info.txt" ||
    fail "$name's build-info.txt does not name velmor $version and $commit: $(cat "$dir/$name/share/doc/velmor/build-info.txt")"
  # Every Linux launcher starts programs by the linux backend.
  [[ $1 != linux-* ]] || grep -q '^target: .*, start backend linux$' "$dir/$name/share/doc/velmor/build-info.txt" ||
    fail "$name is not built with the linux start backend: $(cat "$dir/$name/share/doc/velmor/build-info.txt")"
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
declare -A native=()
for platform in "${platforms[@]}"; do
  read -r os arch _ _ _ qemu tested words <<<"$platform"
  [[ $os == linux ]] || continue
  unpack "linux-$arch"
  described=$(file -b "$prefix/bin/velmor")
  [[ $described == ELF*"$words"*"statically linked"* ]] ||
    fail "linux-$arch/bin/velmor is not a static $words program: $described"
  # A machine CI tests natively runs here unless the kernel lacks it (a
  # 32-bit x86 one without IA32 emulation); the others run through qemu.
  if [[ $tested == native ]] && runs_here "$prefix/bin/velmor"; then
    runner=()
    native[$arch]=1
  elif [[ $qemu != - ]]; then
    runner=("$(command -v "qemu-$qemu-static")")
  else
    fail "linux-$arch/bin/velmor does not run here, and no emulator is named for it"
  fi
  demo_run "$work/demo-$arch" "${runner[@]}" "$prefix/bin/velmor"
  say "linux-$arch: $described; the demo's lines${runner:+ under $(basename "${runner[0]}")}"
done

echo "== the macOS launchers"
for platform in "${platforms[@]}"; do
  read -r os arch _ <<<"$platform"
  [[ $os == macos ]] || continue
  unpack "macos-$arch"
  python3 .ci/macho-check.py "$prefix/bin/velmor" "$arch" || fail "macos-$arch/bin/velmor"
done

echo "== the OCI image archives (.ci/oci-check.py)"
for entry in "${images[@]}"; do
  read -r arch oci <<<"$entry"
  python3 .ci/oci-check.py "dist/velmor-$version-linux-$arch.oci.tar" \
    "$work/linux-$arch/velmor-$version-linux-$arch" "$oci" "$version" "$commit" \
    "${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct "$commit")}" || fail "velmor-$version-linux-$arch.oci.tar"
done

echo "== the Debian packages"
# in_root SCRIPT: SCRIPT run by the root file system's own shell.
in_root() { chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin /bin/sh -ec "$1"; }
for platform in "${platforms[@]}"; do
  read -r os machine _ _ arch qemu _ <<<"$platform"
  [[ $arch != - ]] || continue
  deb=$root/dist/velmor_${version}_$arch.deb
  [[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || fail "$deb is for $(dpkg-deb -f "$deb" Architecture)"
  [[ -z $(dpkg-deb -f "$deb" Depends) ]] || fail "$deb depends on $(dpkg-deb -f "$deb" Depends)"
  lintian -E -I --pedantic "$deb" 2>&1 | grep -v '^running with root privileges' | tee "$work/lintian-$arch" || true
  ! grep -qE '^[EW]: ' "$work/lintian-$arch" || fail "lintian reports errors or warnings for $arch"
  mkdir "$work/deb-$arch"
  dpkg-deb -x "$deb" "$work/deb-$arch"
  dpkg-deb -e "$deb" "$work/deb-$arch/DEBIAN"

  # A root of a machine this kernel does not run needs its emulator.
  if [[ -z ${native[$machine]:-} ]] && ! register_emulator "$qemu"; then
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

echo "== the README's download lines and its uninstall line, on the x86-64 tarball"
downloads=$work/downloads
mkdir "$downloads"
cp dist/SHA256SUMS "dist/velmor-$version-linux-x86_64.tar.gz" "$downloads/"
download_lines=$(recipe_block README.md install-download)
prefix=$work/download-prefix
mkdir "$prefix"
(cd "$downloads" && bash -ec "$(sed -n 1p <<<"$download_lines")") || fail "the README's checksum line"
(cd "$downloads" && bash -ec "$(sed -n 2p <<<"$download_lines" | sed "s,/usr/local,$prefix,g")") ||
  fail "the README's tar line"
[[ -x $prefix/bin/velmor && -f $prefix/share/doc/velmor/build-info.txt ]] || fail "the tar line installed: $(find "$prefix")"
uninstall=$(recipe_block README.md uninstall)
bash -ec "${uninstall//\/usr\/local/$prefix}" || fail "the uninstall line failed"
left=$(cd "$prefix" && find . -mindepth 1 -printf '%P\n' | sort | tr '\n' ' ')
[[ $left == "bin share share/doc share/man share/man/man1 " ]] || fail "left after the uninstall line: $left"
say "installed from the tarball and removed as the README says"

# A host or user name may be any short string a binary holds by chance;
# the second build below, under other ones, shows none of them gets in.
echo "== no build path in any artifact"
leaks=$(grep -rlaF -e "$root" dist "$work"/linux-* "$work"/macos-* "$work"/deb-* || true)
[[ -z $leaks ]] || fail "the build's path ($root) in: $leaks"

echo "== the same bytes from the source archive, in another directory, on another CPU count, as another user"
# The README's way: the source archive unpacked, the release made from it,
# and every file checked against the first build's SHA256SUMS. The first
# build had every CPU this job may use; the second gets one.
cpus=$(nproc)
((cpus > 1)) || say "warning: this job may use one CPU only, so both builds ran on one"
one_cpu=$(taskset -pc $$ | sed 's/.*: //; s/[-,].*//')
home=$work/elsewhere/somewhere-else
mkdir -p "$home/Downloads" "$home/velmor-$version/build"
chmod 755 "$work" "$work/elsewhere"
cp "dist/velmor-$version-source.tar.gz" "$home/"
cp dist/SHA256SUMS "$home/Downloads/"
# The same Zig package, unpacked, so that the second build fetches nothing.
cp -a build/zig "$home/velmor-$version/build/zig"
chown -R nobody: "$home"
second="$(recipe_block README.md get-source) && $(recipe_block README.md check-download)"
started=$SECONDS
taskset -c "$one_cpu" unshare --uts /bin/sh -c 'hostname velmor-second-build && exec "$@"' sh \
  setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups -- \
  /usr/bin/env -i HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin TZ=Pacific/Kiritimati LANG=C.UTF-8 \
  /bin/sh -c 'umask 077 && cd && echo "as $(id -un) on $(hostname), umask $(umask), $(nproc) CPU" &&
    exec bash -ec "$1"' sh "$second" \
  >"$work/second.log" 2>&1 || { tail -40 "$work/second.log"; fail "the second build, or its check"; }
[[ $(head -1 "$work/second.log") == "as nobody on velmor-second-build, umask 0077, 1 CPU" ]] ||
  fail "the second build ran $(head -1 "$work/second.log")"
again=$home/velmor-$version/dist
say "first build as $(id -un) in $root on $cpus CPUs; second in $home, $(head -1 "$work/second.log"): $((SECONDS - started)) s"
rebuilt=()
for file in "${expected[@]}"; do
  case $file in SHA256SUMS | *-source.tar.gz) continue ;; esac
  rebuilt+=("$file")
  cmp -s "dist/$file" "$again/$file" && continue
  case $file in
    *.tar.gz) diff <(tar -tvzf "dist/$file") <(tar -tvzf "$again/$file") || true ;;
    *.oci.tar) diff <(tar -tvf "dist/$file") <(tar -tvf "$again/$file") || true ;;
    *.deb) diff <(dpkg-deb -c "dist/$file") <(dpkg-deb -c "$again/$file") || true ;;
  esac
  fail "$file from the source archive differs"
done
[[ $(cd "$again" && ls | grep -vx SHA256SUMS | LC_ALL=C sort) == $(printf '%s\n' "${rebuilt[@]}" | LC_ALL=C sort) ]] ||
  fail "the second build made: $(ls "$again")"
say "ok: ${#rebuilt[@]} files, the same bytes from both builds; the source archive and SHA256SUMS as checked above"
