#!/usr/bin/env bash
# A wrapper gives one service its arguments and a variable of its own; the
# launcher's environment reaches every service.
. "$(dirname "$0")/lib.sh"

mkdir programs
cat >programs/worker <<'PROGRAM'
#!/bin/sh
printf '%s\n' "$0" "$@" >worker.args
printf 'WORKER_THREADS=%s\nGREETING=%s\n' "${WORKER_THREADS-unset}" "${GREETING-unset}" >worker.env
PROGRAM
chmod 755 programs/worker
readme_block argument-wrapper | service worker
service other <<'PROGRAM'
#!/bin/sh
printf 'WORKER_THREADS=%s\nGREETING=%s\n' "${WORKER_THREADS-unset}" "${GREETING-unset}" >other.env
PROGRAM
manifest worker other

printf '%s\n' "$start_banner" 'Starting service: worker' \
  'Starting service: other' "$running_banner" >expected.out
GREETING=hello "$VELMOR" >actual.out
expect_console expected.out actual.out

check() {
  printf '%s\n' "${@:2}" >"expected.$1"
  cmp -s "expected.$1" "$1" || { diff -u "expected.$1" "$1" >&2; fail "$1"; }
}
check worker.args ./programs/worker --queue jobs --verbose
check worker.env WORKER_THREADS=4 GREETING=hello
check other.env WORKER_THREADS=unset GREETING=hello
