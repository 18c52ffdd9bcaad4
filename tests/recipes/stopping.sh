#!/usr/bin/env bash
# Stopping: a signal to the launcher's process group (what Ctrl-C sends)
# reaches every service; a signal to the launcher alone ends only the
# launcher, and the services go on until their group is signalled.
. "$(dirname "$0")/lib.sh"

command -v setsid >/dev/null || skip "setsid (util-linux) is not installed"
sleepers web worker
printf '%s\n' "$start_banner" 'Starting service: web' \
  'Starting service: worker' "$running_banner" >started.out

# await WHAT COMMAND...: polls COMMAND for up to 20 seconds.
await() {
  local what=$1 tries
  shift
  for ((tries = 0; tries < 200; tries++)); do
    "$@" && return 0
    sleep 0.1
  done
  fail "timed out waiting: $what"
}

started() { [[ -s web.pid && -s worker.pid ]] && cmp -s started.out launcher.out; }
ended() { ! alive "$(cat web.pid)" && ! alive "$(cat worker.pid)"; }

# start COMMAND...: runs the launcher through COMMAND in a process group of
# its own; $launcher is both its pid and the group's id.
start() {
  rm -f web.pid worker.pid
  "$@" >launcher.out &
  launcher=$!
  trap 'kill -KILL -- "-$launcher" 2>/dev/null; rm -rf "$WORK"' EXIT
  await "both services started" started
  [[ $(sed 's/.*) //' "/proc/$launcher/stat" | cut -d ' ' -f 3) == "$launcher" ]] ||
    fail "the launcher does not lead its process group"
}

# Ctrl-C: SIGINT to the whole group, the launcher started as an interactive
# shell starts a job. (Without job control, a shell starts background
# commands with SIGINT ignored, and the launcher and its services keep that.)
set -m
start "$VELMOR"
set +m
kill -INT -- "-$launcher"
status=0
wait "$launcher" || status=$?
((status == 128 + 2)) || fail "the launcher ended with status $status, not by SIGINT"
await "services ended by SIGINT" ended
# The launcher may still report services that the same signal ended.
grep -v -x -e 'Error executing service web: signal: interrupt' \
  -e 'Error executing service worker: signal: interrupt' launcher.out >remaining.out || true
expect_console started.out remaining.out

# kill -TERM of the launcher alone: services stay up, by design. Started
# as the README's script recipe starts it.
start setsid "$VELMOR"
kill -TERM "$launcher"
status=0
wait "$launcher" || status=$?
((status == 128 + 15)) || fail "the launcher ended with status $status, not by SIGTERM"
sleep 0.5
if ! alive "$(cat web.pid)" || ! alive "$(cat worker.pid)"; then
  fail "a service stopped although only the launcher was signalled"
fi
expect_console started.out launcher.out
# Its group outlives it, and one signal to the group stops the rest.
kill -TERM -- "-$launcher"
await "services ended by SIGTERM to the group" ended
