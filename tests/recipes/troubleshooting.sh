#!/usr/bin/env bash
# Each troubleshooting row of the README, produced for real: the line the
# README shows is the line the launcher prints.
. "$(dirname "$0")/lib.sh"

banners=("$start_banner" "$running_banner")

# No manifest, then documents that are not strict JSON: only the banners.
run_launcher "${banners[@]}"
for document in "${not_strict_json[@]}"; do
  printf '%s\n' "$document" >manifest.json
  run_launcher "${banners[@]}"
done
# The README's checks with python3 and file: troubleshooting_tools.sh.

manifest web
# row: program output
rows=(
  # A missing interpreter: env reports it on standard error and exits 127.
  $'#!/usr/bin/env missing-interpreter\n'
  'exit status 127'
  # An interpreter named by a full path that does not exist: the kernel
  # reports it as the program's own absence.
  $'#!/usr/bin/python9\nprint("hello")\n'
  'fork/exec ./apps/bin/web: no such file or directory'
  # A CRLF line ending: the kernel looks for "/bin/sh\r".
  $'#!/bin/sh\r\nexit 0\r\n'
  'fork/exec ./apps/bin/web: no such file or directory'
  # No interpreter line: no shell is tried.
  $'exit 0\n'
  'fork/exec ./apps/bin/web: exec format error'
)
# A directory on PATH that cannot be searched (root's, seen by another user)
# turns env's 127 into 126.
export PATH=/usr/bin:/bin
for ((i = 0; i < ${#rows[@]}; i += 2)); do
  printf '%s' "${rows[i]}" | service web
  run_launcher "$start_banner" 'Starting service: web' \
    "$running_banner" "Error executing service web: ${rows[i + 1]}"
done

# Not executable.
printf '#!/bin/sh\nexit 0\n' | service web
chmod 644 apps/bin/web
run_launcher "$start_banner" 'Starting service: web' \
  "$running_banner" \
  'Error executing service web: fork/exec ./apps/bin/web: permission denied'

# Executable, but on a file system mounted noexec: the same line, which
# chmod does not mend, and findmnt shows why.
chmod 755 apps/bin/web
if ((EUID == 0)) && command -v findmnt >/dev/null && unshare --mount true 2>/dev/null; then
  mkdir noexec
  printf '%s\n' "$start_banner" 'Starting service: web' "$running_banner" \
    'Error executing service web: fork/exec ./apps/bin/web: permission denied' >expected.out
  unshare --mount sh -ec 'mount -t tmpfs -o noexec tmpfs "$1"
    mkdir -p "$1/apps/bin" && cp -p apps/bin/web "$1/apps/bin/" && cp manifest.json "$1/" && cd "$1"
    findmnt -T apps/bin/web >findmnt.out && cp findmnt.out "$3/"
    exec "$2"' sh "$WORK/noexec" "$VELMOR" "$WORK" >actual.out
  expect_console expected.out actual.out
  grep -q 'noexec' findmnt.out || fail "findmnt -T shows no noexec: $(cat findmnt.out)"
  echo "on a noexec mount: permission denied, and findmnt -T shows noexec"
else
  echo "a noexec mount not tried: needs root and a mount namespace to make one"
fi

# A program that reads its standard input gets end-of-file at once and ends
# quietly with status 0: no line at all.
service web <<'PROGRAM'
#!/bin/sh
while read -r line; do echo "$line"; done
echo "input ended" >web.ended
PROGRAM
run_launcher "$start_banner" 'Starting service: web' \
  "$running_banner"
[[ -s web.ended ]] || fail "the stdin reader did not run to its end"
