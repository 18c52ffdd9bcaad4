#!/usr/bin/env bash
# Packaging check, as root on a machine where velmor is not installed,
# through the README's own lines: lints the manual page, builds the
# "default" preset and makes the Debian package and the tarball with the
# README's cpack line, checks the package with lintian (no error, no
# warning), installs with the README's cmake --install line (into a
# DESTDIR) and removes that with its uninstall line, installs the package,
# runs the installed launcher on a copy of the demo as the README does,
# renders the installed manual page, then removes the package and checks
# that none of its files is left.
#   bash .ci/package-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."

. .ci/say.sh
. .ci/project.sh
. tests/recipes/console.sh

((EUID == 0)) || fail "run as root: it installs packages and the .deb"
if dpkg-query -W -f='${Status}' velmor 2>/dev/null | grep -q 'install ok installed'; then
  fail "velmor is installed already; this check would remove it (dpkg -r velmor first)"
fi

. .ci/packages.sh
mapfile -t missing < <(missing_packages cmake ninja-build g++ dpkg-dev file gzip man-db groff-base mandoc lintian)
install_packages "${missing[@]}"

work=$(mktemp -d)
installed=false
cleanup() {
  if $installed; then
    dpkg -r velmor >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== manual page lint"
# Warnings and errors only: style notes depend on which other pages are
# installed here (the SEE ALSO ones).
mandoc -T lint -W warning doc/velmor.1 || fail "mandoc -T lint doc/velmor.1"

echo "== the default preset, packaged with the README's cpack line"
build=build/default
cmake --preset default >"$work/configure.log" || { cat "$work/configure.log"; fail "configure"; }
cmake --build --preset default >"$work/build.log" || { cat "$work/build.log"; fail "build"; }
package_lines=$(recipe_block README.md install-package)
(eval "$(sed -n 1p <<<"$package_lines")") >"$work/cpack.log" || { cat "$work/cpack.log"; fail "cpack"; }
version=$(project_version)
[[ $(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt") == "$version" ]] ||
  fail "the build's version is not $version"

echo "== the version, the changelogs and the licence agree"
changelogs_agree "$version"
[[ $(dpkg-parsechangelog -l packaging/debian/changelog -S Version) == "$version" ]] ||
  fail "dpkg-parsechangelog does not read $version from packaging/debian/changelog"
# The copyright file's licence text is LICENSE's, as Debian spells it.
awk '/^License: Expat$/ { n = NR } { line[NR] = $0 } END { for (i = n + 1; i <= NR; i++) print line[i] }' \
  packaging/debian/copyright | sed 's/^ //; s/^\.$//' >"$work/licence"
tail -n +4 LICENSE | sed '/./,$!d' | cmp -s - "$work/licence" ||
  { diff -u <(tail -n +4 LICENSE) "$work/licence"; fail "packaging/debian/copyright and LICENSE differ"; }
deb=$build/velmor_${version}_$(dpkg --print-architecture).deb
tgz=$build/velmor-$version-Linux.tar.gz
[[ -f $deb && -f $tgz ]] || fail "cpack made: $(ls "$build"/*.deb "$build"/*.tar.gz 2>/dev/null)"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == velmor ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Section) == admin ]] || fail "Section: $(field Section)"
[[ -n $(field Maintainer) && -n $(field Description) ]] || fail "no Maintainer or Description"
[[ -z $(field Depends) ]] || fail "a static launcher depends on nothing, not: $(field Depends)"

# The same files and modes in the .deb, the tarball and cmake --install.
listing() { awk '{ sub(/^[^\/]*\//, "", $NF); if ($NF != "") print $1, $NF }' | sed 's,/$,,' | sort; }
# Only the .deb, a system install, has the lintian override.
dpkg-deb -c "$deb" | listing | sed 's, usr/, ,' | grep -v ' usr$' >"$work/deb.files"
grep -v ' share/lintian' "$work/deb.files" >"$work/deb-common.files"
tar -tvzf "$tgz" | listing >"$work/tgz.files"
cmp -s "$work/deb-common.files" "$work/tgz.files" ||
  { diff -u "$work/deb-common.files" "$work/tgz.files"; fail "the .deb and the tarball differ"; }
for entry in '-rwxr-xr-x bin/velmor' '-rw-r--r-- share/man/man1/velmor.1.gz' \
  '-rw-r--r-- share/doc/velmor/README.md' '-rw-r--r-- share/doc/velmor/copyright' \
  '-rw-r--r-- share/doc/velmor/CHANGELOG.md' '-rw-r--r-- share/doc/velmor/changelog.gz' \
  '-rw-r--r-- share/doc/velmor/build-info.txt' \
  '-rw-r--r-- share/lintian/overrides/velmor' \
  '-rwxr-xr-x share/doc/velmor/examples/demo/apps/bin/worker'; do
  grep -qxF -e "$entry" "$work/deb.files" || fail "the .deb lacks: $entry"
done

echo "== lintian -E -I --pedantic"
# Root is fine here: lintian only unpacks the .deb into a directory of its own.
lintian -E -I --pedantic "$deb" 2>&1 | grep -v '^running with root privileges' | tee "$work/lintian.out" || true
! grep -qE '^[EW]: ' "$work/lintian.out" || fail "lintian reports errors or warnings"
grep -qE '^[A-Z]: ' "$work/lintian.out" || echo "lintian: nothing to report"

echo "== the README's cmake --install line, into a DESTDIR, and its uninstall line"
destdir=$work/root
DESTDIR=$destdir bash -ec "$(recipe_block README.md install-build)" >/dev/null
prefix=$destdir/usr/local
(cd "$prefix" && find . -mindepth 1 -printf '%M %P\n' | sort) >"$work/install.files"
cmp -s "$work/deb-common.files" "$work/install.files" ||
  { diff -u "$work/deb-common.files" "$work/install.files"; fail "cmake --install differs from the .deb"; }
try_lines=$(recipe_block README.md try-installed)
tried=$work/tried
mkdir "$tried"
(cd "$tried" && PATH=$prefix/bin:$PATH bash -ec "$(sed -n 1p <<<"$try_lines" | sed "s,/usr/local,$prefix,g")") \
  >"$work/prefix-demo.out"
printf '%s\n' "${demo_lines[@]}" >"$work/demo.expected"
expect_console "$work/demo.expected" "$work/prefix-demo.out"
uninstall=$(recipe_block README.md uninstall)
bash -ec "${uninstall//\/usr\/local/$prefix}" || fail "the uninstall line failed"
# What stays is what the README says: the folders other programs share.
left=$(cd "$prefix" && find . -mindepth 1 -printf '%P\n' | sort | tr '\n' ' ')
[[ $left == "bin share share/doc share/man share/man/man1 " ]] || fail "left after the uninstall line: $left"
[[ -z $(find "$prefix" -mindepth 1 ! -type d) ]] || fail "files left after the uninstall line"

echo "== dpkg -i, the README's line"
installed=true
(eval "$(sed -n 2p <<<"$package_lines")") || fail "the README's dpkg -i line"
dpkg -L velmor | grep -vx '/\.' >"$work/owned"
while read -r path; do
  [[ -e $path ]] || fail "$path is listed but not installed (a dpkg path-exclude?)"
done <"$work/owned"
[[ $(command -v velmor) == /usr/bin/velmor ]] || fail "velmor on PATH is $(command -v velmor)"
description=$(file -b /usr/bin/velmor)
[[ $description == *"statically linked"* && $description == *", stripped"* ]] ||
  fail "/usr/bin/velmor: $description"

echo "== the installed launcher on the demo, as the README tries it"
mkdir "$work/demo"
(cd "$work/demo" && bash -ec "$(sed -n 2p <<<"$try_lines")") >"$work/demo.out"
cat "$work/demo.out"
printf '%s\n' "${demo_lines[@]}" >"$work/demo.expected"
expect_console "$work/demo.expected" "$work/demo.out"

echo "== the installed manual page"
[[ $(man -w velmor) == /usr/share/man/man1/velmor.1.gz ]] || fail "man -w velmor: $(man -w velmor)"
MANPAGER=cat MANWIDTH=80 man --warnings -l /usr/share/man/man1/velmor.1.gz \
  >"$work/man.out" 2>"$work/man.err" || { cat "$work/man.err"; fail "man -l"; }
[[ ! -s $work/man.err ]] || { cat "$work/man.err"; fail "man -l warned"; }
if ! grep -q '^NAME' "$work/man.out" || ! grep -q 'velmor' "$work/man.out"; then
  fail "man -l rendered no page"
fi
sections=$(grep -E '^[A-Z][A-Z ]+$' "$work/man.out" | tr '\n' ' ')
echo "sections: $sections"

echo "== dpkg -r"
dpkg -r velmor
installed=false
dpkg-query -W -f='${Status}' velmor 2>/dev/null | grep -q 'install ok installed' &&
  fail "still installed"
while read -r path; do
  [[ -e $path || -L $path ]] || continue
  # Directories such as /usr/bin stay for the packages that share them.
  if [[ -d $path && ! -L $path ]] && dpkg -S "$path" >/dev/null 2>&1; then
    continue
  fi
  fail "left behind: $path"
done <"$work/owned"
[[ -z $(command -v velmor) ]] || fail "velmor is still on PATH: $(command -v velmor)"
echo "package-check: ok ($(basename "$deb"), $(wc -l <"$work/owned") paths installed and removed)"
