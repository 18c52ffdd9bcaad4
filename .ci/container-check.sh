#!/usr/bin/env bash
# The README's container recipe, built and stopped with podman (runc), as
# root, with no registry: the base image is the minbase root file system of
# .ci/minbase.sh with the dpkg exclusions Debian's official slim images
# have, tagged debian:bookworm-slim, so that the README's Dockerfile builds
# as written. The package is the release's (dist/, from
# .ci/release-check.sh), or one cpack makes here when there is none. It
# checks that
# - the package installed the launcher and its copyright file alone, as the
#   README says a slim image keeps;
# - the image runs the demo and prints its lines, and exits 0;
# - `podman stop` of a container whose services sleep makes each service
#   print "signal: terminated" and the launcher exit 143;
# - with --init in front, the launcher is no longer process 1: the stop ends
#   it by the default action, with no failure line.
# Skips, saying why, where podman cannot run containers.
#   bash .ci/container-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."

. .ci/say.sh
. .ci/project.sh
. tests/recipes/console.sh

((EUID == 0)) || skip "run as root: podman runs rootful here"
[[ $(uname -s) == Linux ]] || skip "podman runs Linux containers"
. .ci/packages.sh
mapfile -t missing < <(missing_packages cmake ninja-build g++ podman runc catatonit)
install_packages "${missing[@]}"

# The README's Dockerfile, and the package it copies in.
dockerfile=$(recipe_block README.md dockerfile)
deb_name=$(sed -n 's/^COPY \(velmor_[^ ]*\.deb\) .*/\1/p' <<<"$dockerfile")
[[ -n $deb_name ]] || fail "the README's Dockerfile copies no velmor .deb"
[[ $deb_name == *_$(dpkg --print-architecture).deb ]] ||
  skip "the README's Dockerfile copies $deb_name, not a package for $(dpkg --print-architecture)"

. .ci/podman.sh
podman_setup

work=$(mktemp -d)
containers=()
images=()
cleanup() {
  local name
  for name in "${containers[@]}"; do "${podman[@]}" rm -f "$name" >/dev/null 2>&1 || true; done
  for name in "${images[@]}"; do "${podman[@]}" rmi -f "$name" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "== the base image, from the minbase root file system, made slim"
slim_base

echo "== the package"
package=dist/$deb_name
if [[ -f $package ]]; then
  say "the release's $deb_name"
else
  build=$work/build
  cmake --preset default -B "$build" >"$work/configure.log" ||
    { cat "$work/configure.log"; fail "configure"; }
  cmake --build "$build" >"$work/build.log" || { cat "$work/build.log"; fail "build"; }
  (cd "$build" && cpack -G DEB >"$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack"; }
  package=$build/$deb_name
  [[ -f $package ]] || fail "cpack made $(ls "$build"/*.deb), not $deb_name"
fi

# image NAME DIR: builds the README's Dockerfile with DIR's manifest.json and
# apps/ beside the package.
image() {
  local context=$work/context-$1
  mkdir "$context"
  cp "$package" "$context/"
  cp -R "$2/manifest.json" "$2/apps" "$context/"
  printf '%s\n' "$dockerfile" >"$context/Dockerfile"
  images+=("localhost/velmor-$1")
  "${podman[@]}" build --quiet --pull=never --network none "${limits[@]}" \
    -t "localhost/velmor-$1" "$context" >"$work/build-$1.log" 2>&1 ||
    { cat "$work/build-$1.log"; fail "podman build of the README's Dockerfile ($1)"; }
}

echo "== the README's Dockerfile on the demo"
image demo examples/demo
"${podman[@]}" run --rm --network none "${limits[@]}" --entrypoint /usr/bin/dpkg-query \
  localhost/velmor-demo -L velmor >"$work/listed" || fail "dpkg-query -L velmor in the image"
"${podman[@]}" run --rm -i --network none "${limits[@]}" --entrypoint /bin/sh localhost/velmor-demo \
  -c 'while read -r path; do if [ -f "$path" ]; then echo "$path"; fi; done' <"$work/listed" >"$work/kept" ||
  fail "listing the package's files in the image"
printf '%s\n' /usr/bin/velmor /usr/share/doc/velmor/copyright | cmp -s - "$work/kept" ||
  { cat "$work/kept"; fail "the slim image kept other files of the package than the launcher and copyright"; }
say "the slim image kept $(tr '\n' ' ' <"$work/kept")"
"${podman[@]}" run --rm --network none "${limits[@]}" localhost/velmor-demo >"$work/demo.out" ||
  fail "the demo container exited $?"
cat "$work/demo.out"
printf '%s\n' "${demo_lines[@]}" >"$work/demo.expected"
expect_console "$work/demo.expected" "$work/demo.out"

# Services that sleep until a signal ends them.
mkdir -p "$work/sleepers/apps/bin"
for name in web worker; do
  printf '#!/bin/sh\nexec sleep 600\n' >"$work/sleepers/apps/bin/$name"
  chmod 755 "$work/sleepers/apps/bin/$name"
done
printf '{"services": ["web", "worker"]}\n' >"$work/sleepers/manifest.json"
image sleepers "$work/sleepers"

# stopped NAME [RUN OPTION...]: starts the sleepers' image detached, waits
# for the running line and both services, stops it, and leaves its exit code
# in $work/NAME.code and its output in $work/NAME.out.
stopped() {
  local tag=$1 name=velmor-check-$1 i
  shift
  containers+=("$name")
  "${podman[@]}" rm -f "$name" >/dev/null 2>&1 || true
  "${podman[@]}" run -d --name "$name" --network none "${limits[@]}" "$@" localhost/velmor-sleepers >/dev/null
  for ((i = 0; i < 300; i++)); do
    "${podman[@]}" logs "$name" 2>/dev/null | grep -qxF "$running_banner" &&
      [[ $("${podman[@]}" top "$name" args 2>/dev/null | grep -c 'sleep 600') == 2 ]] && break
    sleep 0.1
  done
  ((i < 300)) || { "${podman[@]}" logs "$name"; fail "$name never had both services running"; }
  "${podman[@]}" stop -t 60 "$name" >/dev/null
  "${podman[@]}" inspect -f '{{.State.ExitCode}}' "$name" >"$work/$tag.code"
  "${podman[@]}" logs "$name" >"$work/$tag.out" 2>&1
  echo "exit $(cat "$work/$tag.code") after podman stop:"
  cat "$work/$tag.out"
}
starting=("$start_banner" 'Starting service: web' 'Starting service: worker' "$running_banner")

echo "== podman stop, the launcher as process 1"
stopped pid1
[[ $(cat "$work/pid1.code") == 143 ]] || fail "exit $(cat "$work/pid1.code") after podman stop, not 143"
printf '%s\n' "${starting[@]}" 'Error executing service web: signal: terminated' \
  'Error executing service worker: signal: terminated' >"$work/pid1.expected"
expect_console "$work/pid1.expected" "$work/pid1.out"

echo "== podman stop, with --init in front of the launcher"
stopped init --init
[[ $(cat "$work/init.code") == 143 ]] || fail "exit $(cat "$work/init.code") with --init, not 143"
printf '%s\n' "${starting[@]}" >"$work/init.expected"
expect_console "$work/init.expected" "$work/init.out"
say "ok"
