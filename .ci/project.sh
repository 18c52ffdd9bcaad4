#!/usr/bin/env bash
# Sourced by the scripts that need a fact of the project
# kept in one file of the repository. Paths are relative to its root, or to
# $project_root where that is set.
#   project_version          the version of CMakeLists.txt's project()
#   changelogs_agree VERSION  both changelogs (CHANGELOG.md and Debian's) have
#                            an entry for VERSION, on the same date, and
#                            velmor(1) names VERSION; fails saying which not
#   recipe_block FILE NAME   the fenced block after the line
#                            "<!-- recipe: NAME -->" in FILE (README.md,
#                            doc/DEVELOPING.md), so that what a script runs
#                            or checks is what readers read; a block inside
#                            a list item is indented, and the marker's
#                            indentation is taken off every line
#   platforms                the release's platforms, one a line, as
#                            packaging/platforms.txt lists them (read it
#                            with: while read -r os arch preset triple deb
#                            qemu tested machine; ...)
project_root=${project_root:-.}
. "$(dirname "${BASH_SOURCE[0]}")/say.sh"

project_version() {
  local version
  version=$(sed -n '/^project(velmor/,/)/s/^ *VERSION \([0-9.]*\)$/\1/p' "$project_root/CMakeLists.txt")
  [[ -n $version ]] || fail "no VERSION in CMakeLists.txt's project()"
  echo "$version"
}

changelogs_agree() {
  local version=$1 ours theirs trailer
  ours=$(sed -n "s/^## $version - \([0-9-]*\)\$/\1/p" "$project_root/CHANGELOG.md")
  [[ -n $ours ]] || fail "CHANGELOG.md has no entry \"## $version - DATE\""
  # Debian's entry: its heading, then its trailer line " -- NAME <MAIL>  DATE".
  trailer=$(awk -v heading="velmor ($version) " '
    index($0, heading) == 1 { inside = 1; next }
    inside && /^ -- / { sub(/^ -- .*>  /, ""); print; exit }' "$project_root/packaging/debian/changelog")
  [[ -n $trailer ]] || fail "packaging/debian/changelog has no entry for $version"
  [[ $(head -1 "$project_root/packaging/debian/changelog") == "velmor ($version) "* ]] ||
    fail "packaging/debian/changelog's latest entry is not $version"
  theirs=$(date -u -d "$trailer" +%F) || fail "packaging/debian/changelog: no date in \"$trailer\""
  [[ $ours == "$theirs" ]] ||
    fail "$version is dated $ours in CHANGELOG.md and $theirs in packaging/debian/changelog"
  [[ $(sed -n 's/^\.Os "Velmor Engine" //p' "$project_root/doc/velmor.1") == "$version" ]] ||
    fail "doc/velmor.1's .Os does not name version $version"
}

recipe_block() {
  local block
  block=$(awk -v marker="<!-- recipe: $2 -->" '
    !armed && index($0, marker) && $0 ~ /^ *<!--/ {
      armed = 1; indent = index($0, "<") - 1; next
    }
    armed && substr($0, indent + 1) ~ /^```/ { if (inside) exit; inside = 1; next }
    inside { print substr($0, indent + 1) }' "$1")
  [[ -n $block ]] || fail "$1 has no block marked <!-- recipe: $2 -->"
  printf '%s\n' "$block"
}

platforms() {
  grep -v -e '^#' -e '^[[:space:]]*$' "$project_root/packaging/platforms.txt"
}
