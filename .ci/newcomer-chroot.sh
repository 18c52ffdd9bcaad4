#!/usr/bin/env bash
# A newcomer's first steps on a fresh Debian: in a minbase root file system
# (.ci/minbase.sh) entered with a plain chroot, so that its / is not a mount
# point, it runs the README's install block as written, as root, then the
# README's two first commands as root and as an ordinary user, each in a copy
# of the current commit of its own. The user is reached with `su -`, as a
# newcomer reaches one, with the limits that gives (a hard descriptor limit
# of 1024 on Debian). Root's copy lies under /root, which only
# root can traverse, so the suite is also shown not to rely on other users
# reaching the checkout. It checks that the demo prints its lines,
# that the tests pass, and that every test that skipped says why in the plain
# output. /proc and a /dev/pts of its own are mounted inside and unmounted
# on exit, whatever happened.
#   bash .ci/newcomer-chroot.sh
# Uncommitted changes are not part of the copies.
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD

. .ci/say.sh
skip() {
  say "SKIPPED: $*"
  exit 0
}

((EUID == 0)) || skip "run as root: it makes a chroot and mounts /proc in it"
status=0
tarball=$(bash .ci/minbase.sh) || status=$?
((status != 77)) || skip "no minbase root file system here (see above)"
((status == 0)) || fail "could not make the minbase root file system"

# readme_block MARKER: the fenced block after "<!-- recipe: MARKER -->".
readme_block() {
  local block
  block=$(awk -v marker="<!-- recipe: $1 -->" '
    $0 == marker { armed = 1; next }
    armed && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' README.md)
  [[ -n $block ]] || fail "README.md has no block marked <!-- recipe: $1 -->"
  printf '%s\n' "$block"
}
install_block=$(readme_block install)
first_commands=$(readme_block first-commands)
[[ $(grep -c . <<<"$first_commands") == 2 ]] || fail "the README should start with two commands"

. .ci/scratch.sh
scratch newcomer-chroot
root=$work/root
unpack_root "$tarball" "$root"
# Name resolution for apt; everything else is the image's own.
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
mounted "$root/dev/pts"
mountpoint -q "$root" && fail "$root is a mount point"

user=newcomer
chroot "$root" useradd --create-home --shell /bin/bash "$user"
# pam_limits gives a login its defaults from process 1's limits, or, where
# it cannot read them, 1024 descriptors, soft and hard: the newcomer gets
# the latter here, as a fresh system without /proc gives it.
printf '%s\n' "$user - nofile 1024" >"$root/etc/security/limits.d/newcomer.conf"
copy() { # copy DIR OWNER: the current commit, as a plain checkout
  mkdir -p "$root$1"
  git archive --format=tar HEAD | tar -x -C "$root$1"
  chroot "$root" chown -R "$2:" "$1"
}
copy /root/velmor root
copy "/home/$user/velmor" "$user"
[[ $(stat -c %a "$root/root") == 700 ]] ||
  fail "the chroot's /root is mode $(stat -c %a "$root/root"), not 700: root's copy would be reachable"
say "$(git rev-parse --short HEAD) in $root ($(tar -tf "$tarball" | wc -l) files of $(basename "$tarball"))"

path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# in_chroot LOG USER HOME SCRIPT: runs SCRIPT with sh -e in the chroot, as a
# login would start it, with its output also kept in LOG.
in_chroot() {
  local log=$1 as=$2 home=$3 script=$4
  chroot --userspec="$as:$as" "$root" /usr/bin/env -i HOME="$home" USER="$as" LOGNAME="$as" \
    PATH="$path" TERM=dumb SHELL=/bin/sh /bin/sh -ec "cd && $script" </dev/null 2>&1 | tee "$log"
}

# as_user LOG USER SCRIPT: runs SCRIPT in the chroot in USER's login shell,
# reached with su - as root reaches a user, its output also kept in LOG.
as_user() {
  local log=$1 as=$2 script=$3
  chroot "$root" /usr/bin/env -i PATH="$path" TERM=dumb /bin/su - "$as" -c "set -e; $script" \
    </dev/null 2>&1 | tee "$log"
}

# check_run LOG: the demo's lines, a passing suite, and a reason for every skip.
check_run() {
  local log=$1 name missing=()
  . tests/recipes/console.sh
  grep -E '^(Velmor Engine v3 is starting up\.\.\.|Velmor Engine is running\.\.\.|Starting service: |Error executing service )' \
    "$log" >"$log.demo" || true
  printf '%s\n' "${demo_lines[@]}" >"$work/demo.expected"
  expect_console "$work/demo.expected" "$log.demo"
  grep -q '^100% tests passed' "$log" || fail "the suite did not pass (see above)"
  while read -r name; do
    awk -v reason="  $name: " 'index($0, reason) == 1 && length($0) > length(reason) { found = 1 }
      END { exit !found }' "$log" || missing+=("$name")
  done < <(sed -nE 's/^[[:space:]]+[0-9]+ - (.+) \(Skipped\)$/\1/p' "$log")
  ((${#missing[@]} == 0)) || fail "skipped without a reason shown: ${missing[*]}"
  say "skipped, each with its reason: $(sed -nE 's/^[[:space:]]+[0-9]+ - (.+) \(Skipped\)$/\1/p' "$log" | tr '\n' ' ')"
}

say "== the README's install block, as root"
printf '%s\n' "$install_block"
in_chroot "$work/install.log" root /root "export DEBIAN_FRONTEND=noninteractive; $install_block" ||
  fail "the install block failed"

say "== the README's two commands, as root"
in_chroot "$work/root.log" root /root "cd velmor && $first_commands" ||
  fail "the README's commands failed as root"
check_run "$work/root.log"

say "== the README's two commands, as $user, reached with su -"
as_user "$work/user.log" "$user" "echo \"hard descriptor limit: \$(ulimit -Hn)\"; cd velmor && $first_commands" ||
  fail "the README's commands failed as $user"
grep -qx 'hard descriptor limit: 1024' "$work/user.log" || fail "the newcomer's login did not get 1024 descriptors"
check_run "$work/user.log"
say "ok"
