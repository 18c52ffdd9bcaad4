#!/usr/bin/env bash
# A newcomer's first steps on a fresh Debian: the README's first two
# commands, and nothing before them, in a minbase root file system
# (.ci/minbase.sh) entered with a plain chroot, so that its / is not a mount
# point. Twice, each time in a fresh root with a copy of the current commit:
# - as root, the copy under /root, which only root can traverse, so the
#   suite is also shown not to rely on other users reaching the checkout;
# - as an ordinary user who may use sudo, reached with `su -` as a newcomer
#   reaches one, with the limits that gives (a hard descriptor limit of 1024
#   on Debian): the commands install what they need through sudo.
# It checks that the demo prints its lines, that the tests pass, and that
# every test that skipped says why in the plain output. /proc and a
# /dev/pts of its own are mounted inside each root and unmounted on exit,
# whatever happened.
#   bash .ci/newcomer-chroot.sh
# Uncommitted changes are not part of the copies.
set -euo pipefail
cd "$(dirname "$0")/.."

. .ci/say.sh
. .ci/project.sh
. tests/recipes/console.sh

((EUID == 0)) || skip "run as root: it makes a chroot and mounts /proc in it"
status=0
tarball=$(bash .ci/minbase.sh) || status=$?
((status != 77)) || skip "no minbase root file system here (see above)"
((status == 0)) || fail "could not make the minbase root file system"

first_commands=$(recipe_block README.md first-commands)
[[ $(grep -c . <<<"$first_commands") == 2 ]] || fail "the README should start with two commands"
[[ $(grep -m 1 '^```' README.md) == '```sh' && $(grep -m 1 -B 1 '^```' README.md | head -1) == '<!-- recipe: first-commands -->' ]] ||
  fail "the README's first block is not its two commands"

. .ci/scratch.sh
scratch newcomer-chroot
path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# fresh_root NAME: a fresh root file system at $work/NAME, as $root, with
# /proc, a /dev/pts of its own and name resolution for apt.
fresh_root() {
  root=$work/$1
  unpack_root "$tarball" "$root"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
  mounted "$root/dev/pts"
  ! mountpoint -q "$root" || fail "$root is a mount point"
}

# copy DIR OWNER: the current commit in $root, as a plain checkout.
copy() {
  mkdir -p "$root$1"
  git archive --format=tar HEAD | tar -x -C "$root$1"
  chroot "$root" chown -R "$2:" "$1"
}

# check_run LOG: the demo's lines, a passing suite, and a reason for every skip.
check_run() {
  local log=$1 name missing=()
  console_lines_of "$log" >"$log.demo"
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

say "== the README's two commands, as root, in a fresh root file system"
fresh_root as-root
copy /root/velmor root
[[ $(stat -c %a "$root/root") == 700 ]] ||
  fail "the chroot's /root is mode $(stat -c %a "$root/root"), not 700: root's copy would be reachable"
say "$(git rev-parse --short HEAD) in $root ($(tar -tf "$tarball" | wc -l) files of $(basename "$tarball"))"
printf '%s\n' "$first_commands"
chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root PATH="$path" TERM=dumb SHELL=/bin/sh \
  /bin/sh -ec "cd && cd velmor && $first_commands" </dev/null 2>&1 | tee "$work/root.log" ||
  fail "the README's commands failed as root"
check_run "$work/root.log"

user=newcomer
say "== the README's two commands, as $user, who may use sudo, reached with su -, in a fresh root file system"
fresh_root as-user
chroot "$root" useradd --create-home --shell /bin/bash "$user"
# The machine a newcomer is given: sudo, which they may use without a
# password (no one is there to type it).
chroot "$root" /usr/bin/env -i PATH="$path" DEBIAN_FRONTEND=noninteractive /bin/sh -ec \
  'apt-get update -qq && apt-get install -y -qq --no-install-recommends sudo' >"$work/sudo.log" 2>&1 ||
  { cat "$work/sudo.log"; unavailable "could not install sudo in the chroot"; }
printf '%s ALL=(ALL) NOPASSWD: ALL\n' "$user" >"$root/etc/sudoers.d/$user"
chmod 440 "$root/etc/sudoers.d/$user"
# pam_limits gives a login its defaults from process 1's limits, or, where
# it cannot read them, 1024 descriptors, soft and hard: the newcomer gets
# the latter here, as a fresh system without /proc gives it.
printf '%s\n' "$user - nofile 1024" >"$root/etc/security/limits.d/newcomer.conf"
copy "/home/$user/velmor" "$user"
chroot "$root" /usr/bin/env -i PATH="$path" TERM=dumb /bin/su - "$user" -c \
  "set -e; echo \"hard descriptor limit: \$(ulimit -Hn)\"; cd velmor && $first_commands" \
  </dev/null 2>&1 | tee "$work/user.log" || fail "the README's commands failed as $user"
grep -qx 'hard descriptor limit: 1024' "$work/user.log" || fail "the newcomer's login did not get 1024 descriptors"
grep -q '^deps: installing .* through sudo$' "$work/user.log" || fail "the commands did not install through sudo"
check_run "$work/user.log"
say "ok"
