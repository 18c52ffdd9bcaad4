#!/usr/bin/env bash
# Runs the README's test command in a clone of the current commit under a
# fresh directory of mode 700, which only its owner can traverse: the suite
# must not rely on other users reaching the checkout.
#   bash .ci/restricted-clone.sh
# Uncommitted changes are not part of the clone.
set -euo pipefail
cd "$(dirname "$0")/.."

commit=$(git rev-parse HEAD)
parent=$(mktemp -d)
trap 'rm -rf "$parent"' EXIT
chmod 700 "$parent"
git clone --quiet --no-checkout "$PWD" "$parent/velmor"
git -C "$parent/velmor" checkout --quiet --detach "$commit"
echo "restricted-clone: $commit in $parent (mode $(stat -c %a "$parent")) as $(id -un)"

cd "$parent/velmor"
cmake --preset release && cmake --build --preset release && ctest --preset release
