#!/usr/bin/env bash
# The bundled example prints what the README shows.
. "$(dirname "$0")/lib.sh"

cp -R "$2/examples/demo/." .
run_launcher \
  'Velmor Engine v3 is starting up...' \
  'Starting service: web' \
  'Starting service: worker' \
  'Starting service: cache' \
  'Starting service: crasher' \
  'Starting service: indexer' \
  'Velmor Engine is running...' \
  'Error executing service worker: exit status 2' \
  'Error executing service cache: fork/exec ./apps/bin/cache: no such file or directory' \
  'Error executing service crasher: signal: killed'
