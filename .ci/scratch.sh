#!/usr/bin/env bash
# Sourced by the CI scripts that unpack root file systems and mount into
# them (.ci/newcomer-chroot.sh, .ci/release-check.sh):
#   scratch NAME          makes $work, a fresh folder under $TMPDIR, and
#                         removes it on exit
#   unpack_root TARBALL DIR
#                         unpacks a root file system there and mounts its
#                         /proc, undone on exit
#   mounted DIR           one more mount to undo on exit
# Mounts are undone last first; nothing is removed through one that stays.
mounts=()
cleanup_scratch() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" || true
  done
  if grep -qF " $work/" /proc/self/mountinfo; then
    echo "$scratch_name: still mounted under $work, left in place" >&2
  else
    rm -rf "$work"
  fi
}
scratch() {
  scratch_name=$1
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  trap cleanup_scratch EXIT
}
mounted() { mounts+=("$1"); }
unpack_root() {
  mkdir "$2"
  tar --numeric-owner -xpf "$1" -C "$2"
  mount -t proc -o nosuid,nodev,noexec proc "$2/proc"
  mounted "$2/proc"
}
