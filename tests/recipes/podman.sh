#!/usr/bin/env bash
# Sourced after lib.sh by the recipe tests that run the README's container
# recipes with podman (stack.sh, oci_image.sh). They pull nothing, so they
# build on a debian:bookworm-slim that podman has already (.ci/stack-check.sh
# makes one from a minimal Debian root), and they run the README's blocks
# line by line, each line as written, under a time-out.
#   need_podman        skips unless podman can start a container here on
#                      debian:bookworm-slim, with room in $WORK
#   not_there KIND NAME...
#                      skips where a container, pod or image of that name
#                      is there already: not this test's to replace
#   removed KIND NAME...
#                      removes them when the test ends, as the test made them
#   run_line LINE      runs LINE with sh, its standard output on ours, its
#                      standard error in lines.log; a `podman build` line,
#                      which fetches from Debian's archive, is tried up to
#                      three times, 5 and 10 s apart
#   run_block NAME     run_line for each line of the README's block NAME
#   await WHAT SECONDS COMMAND...
#                      polls COMMAND every 0.2 s until it succeeds
SOURCE_DIR=$(dirname "$README")

need_podman() {
  [[ $(uname -s) == Linux ]] || skip "podman runs Linux containers"
  command -v podman >/dev/null || skip "podman is not installed"
  local said
  said=$(podman info 2>&1 >/dev/null) || skip "podman cannot run here: $(tail -n 1 <<<"$said")"
  podman image exists debian:bookworm-slim ||
    skip "podman has no debian:bookworm-slim image, and this test pulls nothing" \
      "(bash .ci/stack-check.sh makes one from a minimal Debian root and runs it)"
  said=$(timeout 120 podman run --rm debian:bookworm-slim true 2>&1) ||
    skip "podman cannot start a container here: $(tail -n 1 <<<"$said")"
  # The build contexts, the package and the archives copied here.
  if ! head -c 16777216 /dev/zero 2>/dev/null >room || ! rm room; then
    skip "less than 16 MiB free in $WORK"
  fi
}

leftovers=()
cleanup_podman() {
  local entry
  for entry in "${leftovers[@]}"; do
    case $entry in
      container:*) podman rm -f -t 0 "${entry#*:}" ;;
      pod:*) podman pod rm -f -t 0 "${entry#*:}" ;;
      image:*) podman rmi -f "${entry#*:}" ;;
    esac >/dev/null 2>&1 || true
  done
  rm -rf "$WORK"
}
trap cleanup_podman EXIT

not_there() {
  local kind=$1 name
  shift
  for name in "$@"; do
    case $kind in
      container) podman container exists "$name" ;;
      pod) podman pod exists "$name" ;;
      image) podman image exists "$name" ;;
    esac && skip "podman already has the $kind $name, not this test's to replace"
  done
  return 0
}

removed() {
  local kind=$1 name
  shift
  for name in "$@"; do leftovers=("$kind:$name" "${leftovers[@]}"); done
}

run_line() {
  local line=$1 limit=120 tries=1 try status
  if [[ $line == "podman build "* ]]; then
    limit=900
    tries=3
  fi
  for ((try = 1; ; try++)); do
    echo "\$ $line" >>lines.log
    status=0
    timeout "$limit" sh -ec "$line" 2>>lines.log || status=$?
    ((status != 0 && try < tries)) || break
    echo "(exit $status: trying again in $((try * 5)) s)" >>lines.log
    sleep $((try * 5))
  done
  if ((status != 0)); then
    tail -n 40 lines.log >&2
    ((status != 124)) || fail "\`$line\` timed out after $limit s"
    fail "\`$line\` exited $status"
  fi
}

run_block() {
  local block line
  block=$(readme_block "$1")
  while IFS= read -r line; do
    [[ -z $line ]] || run_line "$line"
  done <<<"$block"
}

await() {
  local what=$1 seconds=$2 tries
  shift 2
  for ((tries = 0; tries < seconds * 5; tries++)); do
    "$@" 2>/dev/null && return 0
    sleep 0.2
  done
  fail "timed out after $seconds s waiting: $what"
}
