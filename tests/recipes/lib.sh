#!/usr/bin/env bash
# Shared by the recipe tests, which try the README's recipes and
# troubleshooting rows with the real launcher:
#   bash tests/recipes/NAME.sh VELMOR_BINARY SOURCE_DIR
# Each runs in a fresh temporary directory that it removes on exit.
set -euo pipefail

if (($# != 2)); then
  echo "usage: $0 VELMOR_BINARY SOURCE_DIR" >&2
  exit 2
fi
VELMOR=$(realpath "$1")
README=$(realpath "$2")/README.md
project_root=$(realpath "$2")

# say, fail, skip (status 77, CTest's SKIP_RETURN_CODE, its reason also in
# $VELMOR_SKIP_FILE for CTest's list), and recipe_block.
. "$(dirname "${BASH_SOURCE[0]}")/../../.ci/say.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../../.ci/project.sh"
. "$(dirname "${BASH_SOURCE[0]}")/console.sh"

WORK=$(mktemp -d 2>/dev/null) || skip "cannot make a temporary directory under ${TMPDIR:-/tmp}"
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
# Every recipe fits in far less; a fuller disk would fail it for the wrong
# reason.
if ! head -c 65536 /dev/zero 2>/dev/null >room || ! rm room; then
  skip "less than 64 KiB free in $WORK"
fi
mkdir -p apps/bin

# readme_block NAME: the README's block marked "<!-- recipe: NAME -->", so
# that what is tested is what users read.
readme_block() { recipe_block "$README" "$1"; }

# Documents the troubleshooting table names as not strict JSON: a trailing
# comma, a byte-order mark, a comment, single quotes.
not_strict_json=(
  '{"services": ["web",]}'
  $'\xef\xbb\xbf{"services": ["web"]}'
  '{"services": ["web"]} // the web server'
  "{'services': ['web']}"
)

# manifest NAME...: writes manifest.json listing the names.
manifest() {
  local list="" name
  for name in "$@"; do
    list+="${list:+, }\"$name\""
  done
  printf '{"services": [%s]}\n' "$list" >manifest.json
}

# service NAME: the program apps/bin/NAME, its text read from standard input.
service() {
  mkdir -p "$(dirname "apps/bin/$1")"
  cat >"apps/bin/$1"
  chmod 755 "apps/bin/$1"
}

# run_launcher EXPECTED_LINES...: runs the launcher here and checks its
# output against the lines given.
run_launcher() {
  printf '%s\n' "$@" >expected.out
  "$VELMOR" >actual.out
  expect_console expected.out actual.out
}

# sleepers NAME...: services that each write their pid to NAME.pid and
# sleep until a signal ends them, and a manifest listing them.
sleepers() {
  local name
  for name in "$@"; do
    service "$name" <<'PROGRAM'
#!/bin/sh
echo $$ >"$(basename "$0").pid"
exec sleep 300
PROGRAM
  done
  manifest "$@"
}

# alive PID: running or stopped, but neither gone nor a zombie.
alive() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c 1) || return 1
  [[ -n $state && $state != Z && $state != X ]]
}

# Whether the launcher is another machine's program, run here only through
# an emulator (qemu-user, by binfmt_misc): its ELF machine is not this
# shell's, save a 32-bit x86 one on x86-64, which the kernel runs itself.
emulated_launcher() {
  local ours theirs
  ours=$(od -An -tu2 -j18 -N2 "$BASH" | tr -d ' ')
  theirs=$(od -An -tu2 -j18 -N2 "$VELMOR" | tr -d ' ')
  [[ $theirs != "$ours" ]] && ! [[ $ours == 62 && $theirs == 3 ]]
}
