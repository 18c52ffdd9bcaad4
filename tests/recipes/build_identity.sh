#!/usr/bin/env bash
# The README's way to tell which build one has: the launcher carries
# "@(#)velmor VERSION commit HASH", found by the README's own command, with
# the project's version and, in a git checkout, the commit it was built
# from (a build older than the last commit fails here: build again).
. "$(dirname "$0")/lib.sh"

mkdir bin
ln -s "$VELMOR" bin/velmor
found=$(PATH=$WORK/bin:$PATH sh -c "$(readme_block build-identity)") ||
  fail "the README's command found nothing in the launcher"
version=$(project_version)
[[ $found =~ ^@\(#\)velmor\ $version\ commit\ ([0-9a-f]{40}|unknown)(\ with\ uncommitted\ changes)?$ ]] ||
  fail "the launcher carries: $found"
hash=${BASH_REMATCH[1]}
if [[ -e $2/.git ]] && command -v git >/dev/null; then
  head=$(git -c safe.directory='*' -C "$2" rev-parse HEAD)
  [[ $hash == "$head" ]] || fail "the launcher names commit $hash, the checkout is at $head"
elif [[ $(cat "$2/packaging/commit") =~ ^([0-9a-f]{40})\  ]]; then
  [[ $hash == "${BASH_REMATCH[1]}" ]] || fail "the launcher names commit $hash, packaging/commit ${BASH_REMATCH[1]}"
else
  echo "the commit not tried: neither a git checkout nor an archive of one"
fi
echo "$found"
