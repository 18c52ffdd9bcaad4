#!/usr/bin/env bash
# The README's download table is the release's list of platforms
# (packaging/platforms.txt): a row for each platform naming its tarball, its
# .deb where it has one, and how CI tests it, and no other tarball.
. "$(dirname "$0")/lib.sh"

version=$(project_version)
declare -A tested_words=([native]="natively" [qemu]="under qemu-user" [linked]="compiled and linked only")
table=$(grep '^| ' "$README")
rows=0
while read -r os arch _ _ deb _ tested _; do
  tarball="velmor-$version-$os-$arch.tar.gz"
  row=$(grep -F "\`$tarball\`" <<<"$table") || fail "the download table has no row for $tarball"
  [[ $(grep -c . <<<"$row") == 1 ]] || fail "the download table names $tarball twice"
  if [[ $deb == - ]]; then
    [[ $row != *.deb* ]] || fail "the row of $tarball names a package, which the release does not make: $row"
  else
    [[ $row == *"\`velmor_${version}_$deb.deb\`"* ]] || fail "the row of $tarball does not name velmor_${version}_$deb.deb: $row"
  fi
  [[ -n ${tested_words[$tested]:-} ]] || fail "packaging/platforms.txt: $os $arch is tested \"$tested\""
  [[ $row == *"| ${tested_words[$tested]}"* ]] ||
    fail "the row of $tarball does not say it was tested ${tested_words[$tested]}: $row"
  rows=$((rows + 1))
done < <(platforms)
listed=$(grep -c "^| .*\`velmor-$version-[a-z]*-[a-z0-9_]*\.tar\.gz\`" <<<"$table")
((listed == rows)) || fail "the download table lists $listed tarballs, the release makes $rows"
echo "$rows platforms, each in the download table as packaging/platforms.txt lists it"
