#!/usr/bin/env bash
# What the README's reference and the manual page say of arguments and of
# odd manifests, tried with the launcher.
. "$(dirname "$0")/lib.sh"

service web <<'PROGRAM'
#!/bin/sh
exit 3
PROGRAM
manifest web
# Arguments are ignored: --help starts the services as a bare run does.
expected=("$start_banner" 'Starting service: web'
  "$running_banner" 'Error executing service web: exit status 3')
printf '%s\n' "${expected[@]}" >expected.out
for arguments in --help '--version' 'some thing' ''; do
  # shellcheck disable=SC2086 # split on purpose
  "$VELMOR" $arguments >actual.out
  expect_console expected.out actual.out
done

# A repeated "services" member is applied to the same list: the second
# decides the length, its strings replace names, its other elements keep
# what the first left.
printf '{"services":["b","c"],"services":[1,"x"]}\n' >manifest.json
run_launcher "$start_banner" 'Starting service: b' 'Starting service: x' \
  "$running_banner" \
  'Error executing service b: fork/exec ./apps/bin/b: no such file or directory' \
  'Error executing service x: fork/exec ./apps/bin/x: no such file or directory'
# With no earlier name there, a non-string element is an empty name.
printf '{"services":["b",null]}\n' >manifest.json
run_launcher "$start_banner" 'Starting service: b' 'Starting service: ' \
  "$running_banner" \
  'Error executing service b: fork/exec ./apps/bin/b: no such file or directory' \
  'Error executing service : fork/exec ./apps/bin/: permission denied'
