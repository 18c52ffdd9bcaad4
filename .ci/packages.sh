#!/usr/bin/env bash
# Sourced by the CI scripts. missing_packages NAME...: prints the Debian
# packages among NAME... that are not installed; install_packages NAME...:
# installs them (apt-get update first), as root.

missing_packages() {
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      echo "$package"
  done
}

install_packages() {
  (($#)) || return 0
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=900 update
  apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends "$@"
}
