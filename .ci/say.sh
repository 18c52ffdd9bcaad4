#!/usr/bin/env bash
# Sourced by the CI and packaging scripts that report as they go: say and
# fail lead each line with the script's name (or $said_by), fail to
# standard error and ends the script.
said_by=${said_by:-$(basename "$0" .sh)}
say() { echo "$said_by: $*"; }
fail() {
  echo "$said_by: FAILED: $*" >&2
  exit 1
}
