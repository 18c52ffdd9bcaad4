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

# A name is appended to ./apps/bin/ as it stands: each ".." climbs a folder.
service ../../outside <<'PROGRAM'
#!/bin/sh
exit 4
PROGRAM
[[ -x outside ]] || fail "the test's ../../outside is not ./outside"
manifest ../../outside
run_launcher "$start_banner" 'Starting service: ../../outside' \
  "$running_banner" 'Error executing service ../../outside: exit status 4'
rm outside

# Under a file-size limit the output is cut where the limit falls, in the
# middle of a line, and the launcher still ends with status 0.
service ok <<'PROGRAM'
#!/bin/sh
exit 0
PROGRAM
names=()
for ((i = 0; i < 203; i++)); do names+=(ok); done
manifest "${names[@]}"
{
  echo "$start_banner"
  printf 'Starting service: %s\n' "${names[@]}"
  echo "$running_banner"
} >whole.out
status=0
(ulimit -f 1 && exec "$VELMOR") >cut.out || status=$?
((status == 0)) || fail "under ulimit -f 1 the launcher exited $status"
[[ $(stat -c %s cut.out) == 1024 ]] || fail "under ulimit -f 1 the output has $(stat -c %s cut.out) bytes, not 1024"
cmp -s cut.out <(head -c 1024 whole.out) || fail "under ulimit -f 1 the output is not the first 1024 bytes"
[[ $(tail -c 1 cut.out | od -An -c | tr -d ' ') != '\n' ]] || fail "the limit fell between lines"

# A reader that goes away ends the launcher by SIGPIPE (status 141) at the
# next line it writes; its services run on, unwatched. The reader takes the
# four lines of the launch, so that the next is the failure of "late",
# which ends once "hold" runs, however slowly the launcher goes.
service hold <<'PROGRAM'
#!/bin/sh
echo $$ >hold.pid
exec sleep 30
PROGRAM
service late <<'PROGRAM'
#!/bin/sh
while [ ! -s hold.pid ]; do sleep 0.05; done
sleep 0.5
exit 3
PROGRAM
manifest hold late
set +o pipefail
"$VELMOR" | head -n 4 >first.out
status=${PIPESTATUS[0]}
set -o pipefail
trap 'kill -KILL "$(cat hold.pid 2>/dev/null)" 2>/dev/null || true; rm -rf "$WORK"' EXIT
((status == 141)) || fail "with its reader gone the launcher ended with status $status, not 141"
[[ $(cat first.out) == "$start_banner"$'\n''Starting service: hold'$'\n''Starting service: late'$'\n'"$running_banner" ]] ||
  fail "head read: $(cat first.out)"
kill -0 "$(cat hold.pid)" 2>/dev/null || fail "the service did not outlive the launcher's SIGPIPE"
kill -KILL "$(cat hold.pid)"

# As process 1 of a pid namespace: once its last service has ended, the
# kernel ends the rest of the namespace, a service's background child too.
service parent <<'PROGRAM'
#!/bin/sh
# /proc is the outer namespace's, so /proc/self names the outer pid.
sh -c 'read -r pid rest </proc/self/stat; echo "$pid" >child.pid; exec sleep 30' &
while [ ! -s child.pid ]; do sleep 0.05; done
exit 0
PROGRAM
manifest parent
as_init=()
if ((EUID == 0)); then
  as_init=(unshare --pid --fork)
elif unshare --user --map-root-user --pid --fork true 2>/dev/null; then
  as_init=(unshare --user --map-root-user --pid --fork)
fi
if ! command -v unshare >/dev/null || ((${#as_init[@]} == 0)) ||
  ! "${as_init[@]}" true 2>/dev/null; then
  echo "process 1's background children not tried: no pid namespace can be made here"
elif emulated_launcher; then
  echo "process 1's background children not tried under an emulator, as the fault tests' process-1 cases are not: qemu-user is no kernel's process 1"
else
  rm -f child.pid
  "${as_init[@]}" "$VELMOR" >init.out
  printf '%s\n' "$start_banner" 'Starting service: parent' "$running_banner" >init.expected
  expect_console init.expected init.out
  [[ -s child.pid ]] || fail "the service's background child never started"
  child=$(cat child.pid)
  state=$(sed 's/.*) //' "/proc/$child/stat" 2>/dev/null | cut -c 1) || true
  [[ -z $state || $state == Z || $state == X ]] ||
    { kill -KILL "$child"; fail "the background child outlived process 1 (state $state)"; }
fi
