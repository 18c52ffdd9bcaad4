#!/usr/bin/env bash
# The README's real stack, its Kubernetes pod and the launcher's image, run
# with podman (runc) as root by their recipe tests, tests/recipes/stack.sh
# and tests/recipes/oci_image.sh, which pull nothing. This gives them what
# they need: podman set up by .ci/podman.sh (storage under build/podman/,
# the limits this machine allows, as a plain `podman` sees them), the slim
# base .ci/container-check.sh uses (made here if it is not there yet), and
# the release in dist/ (from .ci/release-check.sh, or made here by
# packaging/release.sh where dist/ lacks a file they use). The stack's
# image installs its servers from Debian's archive, which a container
# build reaches here as apt does; a failed build is tried again, then
# fails. Since everything the tests need is here, a test that skips fails
# the job; the job itself skips, saying why, only where podman cannot run.
#   bash .ci/stack-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."

. .ci/say.sh
. .ci/project.sh

((EUID == 0)) || skip "run as root: podman runs rootful here"
[[ $(uname -s) == Linux && $(uname -m) == x86_64 ]] ||
  skip "the README's blocks use the amd64 package and the x86-64 image"
. .ci/packages.sh
mapfile -t missing < <(missing_packages podman runc catatonit)
install_packages "${missing[@]}"

. .ci/podman.sh
podman_setup
slim_base

version=$(project_version)
used=("velmor_${version}_amd64.deb" "velmor-$version-linux-x86_64.tar.gz"
  "velmor-$version-linux-x86_64.oci.tar" "velmor-$version-linux-aarch64.oci.tar")
for file in "${used[@]}"; do
  [[ -f dist/$file ]] && continue
  say "dist/ has no $file: packaging/release.sh"
  bash packaging/release.sh
  break
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -xzf "dist/velmor-$version-linux-x86_64.tar.gz" -C "$work"
velmor=$work/velmor-$version-linux-x86_64/bin/velmor

# What a run of the tests that was cut short may have left; the tests skip
# rather than replace it, and the storage is this job's.
"${podman[@]}" pod rm -f -t 0 velmor-stack >/dev/null 2>&1 || true
"${podman[@]}" rm -f -t 0 stack stack-stubborn >/dev/null 2>&1 || true
"${podman[@]}" rmi -f velmor-stack velmor-stack-stubborn "velmor:$version" velmor-demo-from-image \
  >/dev/null 2>&1 || true

failed=()
for test in stack oci_image; do
  echo "== recipe.$test"
  started=$SECONDS
  status=0
  bash "tests/recipes/$test.sh" "$velmor" "$PWD" || status=$?
  say "recipe.$test: exit $status in $((SECONDS - started)) s"
  ((status == 0)) || failed+=("recipe.$test")
done
((${#failed[@]} == 0)) || fail "${failed[*]} (a skip too: everything they need is here)"
say "ok"
