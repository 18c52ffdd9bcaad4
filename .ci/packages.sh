#!/usr/bin/env bash
# Sourced by the CI scripts and tools/deps.sh (it sources .ci/say.sh).
#   missing_packages NAME...   prints the Debian packages among NAME... that
#                              are not installed
#   install_packages NAME...   installs them (apt-get update first), as root
#                              or through sudo (tools/deps.sh sets
#                              $as_root to "sudo"); a registry that fails
#                              is tried again, then the job fails under
#                              CI=true and is skipped elsewhere
. "$(dirname "${BASH_SOURCE[0]}")/say.sh"
as_root=${as_root:-}

missing_packages() {
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      echo "$package"
  done
}

install_packages() {
  (($#)) || return 0
  local apt=($as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900)
  retry "${apt[@]}" update || unavailable "apt-get update failed"
  retry "${apt[@]}" install -y --no-install-recommends "$@" ||
    unavailable "apt-get could not install $*"
}
