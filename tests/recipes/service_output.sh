#!/usr/bin/env bash
# A wrapper gives a service's output a log file in place of /dev/null.
. "$(dirname "$0")/lib.sh"

mkdir programs
cat >programs/web-server <<'PROGRAM'
#!/bin/sh
echo "listening on 8080"
echo "warning: no TLS" >&2
PROGRAM
chmod 755 programs/web-server
readme_block log-wrapper | service web
manifest web

# Without the log directory the redirection fails, and the shell says so
# only on its standard error, which is /dev/null. Its status is the shell's
# own: 2 for dash, Debian's /bin/sh.
status=0
sh -c 'exec true >>missing/web.log' 2>/dev/null || status=$?
run_launcher \
  "$start_banner" \
  'Starting service: web' \
  "$running_banner" \
  "Error executing service web: exit status $status"

mkdir logs
for _ in 1 2; do
  run_launcher \
    "$start_banner" \
    'Starting service: web' \
    "$running_banner"
done
printf '%s\n' "listening on 8080" "warning: no TLS" "listening on 8080" "warning: no TLS" \
  >expected.log
cmp expected.log logs/web.log || { diff -u expected.log logs/web.log >&2; fail "logs/web.log"; }
