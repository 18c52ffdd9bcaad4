#!/usr/bin/env bash
# Every command block of the README and of doc/DEVELOPING.md runs as
# written somewhere: each follows a line "<!-- recipe: NAME -->", no NAME is
# used twice, and some test or CI script reads each NAME with recipe_block
# (or readme_block, run_block) and runs or checks it. A block added without a marker,
# or a marker no script reads, fails here.
. "$(dirname "$0")/lib.sh"

source=$2
documents=(README.md doc/DEVELOPING.md)
# name document: every marked block, and "-" for a command block without a marker.
for document in "${documents[@]}"; do
  awk -v document="$document" '
    /^ *<!-- recipe: [a-z0-9-]+ -->$/ { name = $3; next }
    /^ *```/ {
      if (inside) { inside = 0; next }
      inside = 1
      if ($0 ~ /```(sh|bash|dockerfile)$/) print (name == "" ? "-" : name), document, NR
      name = ""
      next
    }
    { if ($0 !~ /^ *$/) name = "" }' "$source/$document"
done >blocks

unmarked=$(awk '$1 == "-" { print $2 ":" $3 }' blocks | tr '\n' ' ')
[[ -z $unmarked ]] || fail "command blocks without a recipe marker: $unmarked"
repeated=$(awk '{ print $1 }' blocks | sort | uniq -d | tr '\n' ' ')
[[ -z $repeated ]] || fail "recipe markers used twice: $repeated"

scripts=("$source"/.ci/run "$source"/.ci/*.sh "$source"/tests/recipes/*.sh "$source"/packaging/*.sh)
unread=()
while read -r name document _; do
  grep -lqE "(recipe_block [^ ]+|readme_block|run_block|jobs_of) \"?$name\"?([^a-z0-9-]|\$)" "${scripts[@]}" ||
    unread+=("$name ($document)")
done <blocks
((${#unread[@]} == 0)) || fail "blocks no script reads: ${unread[*]}"
echo "$(wc -l <blocks) command blocks, each marked and read by a script"
