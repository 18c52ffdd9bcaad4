#!/usr/bin/env bash
# Sourced by .ci/qemu.sh and .ci/release-check.sh, as root, with Debian's
# qemu-user-static installed. register_emulator NAME (qemu's name for the
# machine: aarch64, arm, s390x, ppc64le, riscv64) registers qemu-NAME with
# binfmt_misc unless it already is, so that the kernel runs that machine's
# programs through it; on failure it leaves the reason in $refused. The F
# flag has the kernel open the emulator once, at registration, so it is
# found whatever the mount namespace or root (a chroot) of the program
# being started.
binfmt=/proc/sys/fs/binfmt_misc
refused=""
registered() { [[ -r $binfmt/qemu-$1 ]] && grep -qx enabled "$binfmt/qemu-$1"; }
register_emulator() {
  local qemu=$1 entry=$binfmt/qemu-$1
  registered "$qemu" && return 0
  if ((EUID != 0)); then
    refused="qemu-$qemu is not registered with binfmt_misc, and only root can register it"
    return 1
  fi
  if [[ ! -e $binfmt/register ]] &&
    ! mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null; then
    refused="this kernel or container offers no binfmt_misc (mount at $binfmt refused)"
    return 1
  fi
  if [[ -e $entry ]]; then
    echo 1 >"$entry" 2>/dev/null || true
  else
    update-binfmts --enable "qemu-$qemu" 2>/dev/null || true
  fi
  local format=/usr/share/binfmts/qemu-$qemu
  if [[ ! -e $entry && -r $format ]]; then
    # Debian's own magic and mask for the machine, registered by hand.
    local magic mask interpreter flags=PF
    magic=$(sed -n 's/^magic //p' "$format")
    mask=$(sed -n 's/^mask //p' "$format")
    interpreter=$(sed -n 's/^interpreter //p' "$format")
    if [[ ! -x $interpreter ]]; then
      interpreter=$(command -v "qemu-$qemu-static") flags=F
    fi
    printf '%s' ":qemu-$qemu:M::$magic:$mask:$interpreter:$flags" \
      >"$binfmt/register" 2>/dev/null || true
  fi
  registered "$qemu" && return 0
  refused="the kernel refused to register qemu-$qemu with binfmt_misc"
  return 1
}
