#!/usr/bin/env bash
# The console lines every script that checks the launcher's output expects
# (the recipe tests and the CI checks), and how to compare them. The caller
# defines fail MESSAGE.

# The banners every run prints first and after its announcements.
start_banner='Velmor Engine v3 is starting up...'
running_banner='Velmor Engine is running...'

# What the bundled demo prints, in one of the orders it may print it.
demo_lines=(
  "$start_banner"
  'Starting service: web'
  'Starting service: worker'
  'Starting service: cache'
  'Starting service: crasher'
  'Starting service: indexer'
  "$running_banner"
  'Error executing service cache: fork/exec ./apps/bin/cache: no such file or directory'
  'Error executing service worker: exit status 2'
  'Error executing service crasher: signal: killed'
)

# console_lines_of LOG: the lines of LOG the launcher wrote, out of a log
# that holds other programs' output too (a build's, a test run's).
console_lines_of() {
  awk -v start="$start_banner" -v running="$running_banner" '
    $0 == start || $0 == running || /^Starting service: / || /^Error executing service / { print }' "$1"
}

# expect_console EXPECTED ACTUAL: the same lines, allowing only the freedom
# the launcher has: failure lines come as runs end, so each may appear
# anywhere after its own "Starting service" line; every other line keeps its
# place. Both are files.
expect_console() {
  local expected=$1 actual=$2 why=""
  if [[ -s $actual && $(tail -c 1 "$actual" | od -An -c | tr -d ' ') != '\n' ]]; then
    why="the output does not end with a line feed"
  elif ! cmp -s <(LC_ALL=C sort "$expected") <(LC_ALL=C sort "$actual"); then
    why="the lines differ"
  elif ! cmp -s <(grep -v '^Error executing service ' "$expected") \
    <(grep -v '^Error executing service ' "$actual"); then
    why="the lines other than failures are out of order"
  elif ! awk '
    /^Starting service: / { announced[substr($0, 19)]++ }
    /^Error executing service / {
      name = substr($0, 25); sub(/: .*/, "", name)
      if (++failed[name] > announced[name]) { print "line " NR ": " $0; bad = 1 }
    }
    END { exit bad }' "$actual" >&2; then
    why="a failure line comes before its service's announcement"
  fi
  if [[ -n $why ]]; then
    diff -u "$expected" "$actual" >&2 || true
    fail "$why"
  fi
}
