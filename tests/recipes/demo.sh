#!/usr/bin/env bash
# The bundled example prints what the README shows.
. "$(dirname "$0")/lib.sh"

cp -R "$2/examples/demo/." .
run_launcher "${demo_lines[@]}"
