#!/usr/bin/env bash
# The README's CI step fails when, and only when, a service failed.
. "$(dirname "$0")/lib.sh"

mkdir tools
ln -s "$VELMOR" tools/velmor
step=$(readme_block ci-step)
service web <<'PROGRAM'
#!/bin/sh
exit 0
PROGRAM
service worker <<'PROGRAM'
#!/bin/sh
exit 3
PROGRAM

# Under "sh -e" too, as CI systems run their steps.
for shell in "sh" "sh -e"; do
  manifest web
  status=0
  PATH=$WORK/tools:$PATH $shell -c "$step" >step.out || status=$?
  ((status == 0)) || fail "$shell: the step failed (status $status) with no failed service"
  printf '%s\n' "$start_banner" 'Starting service: web' \
    "$running_banner" >expected.out
  expect_console expected.out step.out
  expect_console expected.out velmor.log

  manifest web worker
  status=0
  PATH=$WORK/tools:$PATH $shell -c "$step" >step.out || status=$?
  ((status != 0)) || fail "$shell: the step passed although worker failed"
  printf '%s\n' "$start_banner" 'Starting service: web' \
    'Starting service: worker' "$running_banner" \
    'Error executing service worker: exit status 3' >expected.out
  expect_console expected.out step.out
  expect_console expected.out velmor.log
done
