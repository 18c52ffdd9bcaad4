#!/usr/bin/env bash
# Sourced by every script of the project that reports as it goes (the CI
# jobs, the release, the recipe tests, tools/deps.sh): one way to say, to
# fail and to skip, each line led by the script's name (or $said_by).
#   say MESSAGE...          a line on standard output
#   fail MESSAGE...         a line on standard error; ends the script, status 1
#   skip REASON...          ends the script with status 77, which CTest
#                           (SKIP_RETURN_CODE) and .ci/run count as skipped;
#                           the reason also goes to $VELMOR_SKIP_FILE when it
#                           is set, from which CTest lists it
#   unavailable REASON...   what could not be fetched (a Debian package, Zig
#                           from npm): a failure under CI=true, where every
#                           job must run, a skip elsewhere
#   retry COMMAND...        COMMAND, tried up to three times, 10 s apart,
#                           since a registry that fails once often answers
#                           the next time
said_by=${said_by:-$(basename "$0" .sh)}
say() { echo "$said_by: $*"; }
fail() {
  echo "$said_by: FAILED: $*" >&2
  exit 1
}
skip() {
  say "SKIPPED: $*"
  if [[ -n ${VELMOR_SKIP_FILE:-} ]]; then
    mkdir -p "$(dirname "$VELMOR_SKIP_FILE")" && echo "$*" >"$VELMOR_SKIP_FILE" || true
  fi
  exit 77
}
unavailable() {
  [[ ${CI:-} != true ]] || fail "$* (under CI=true a job that cannot fetch what it needs fails)"
  skip "$*"
}
retry() {
  local try
  for try in 1 2 3; do
    "$@" && return 0
    ((try == 3)) || { say "failed, trying again in 10 s: $*" >&2; sleep 10; }
  done
  return 1
}
