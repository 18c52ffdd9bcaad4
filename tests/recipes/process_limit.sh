#!/usr/bin/env bash
# The README's process-limit promise, as written: a user with no other
# process and `ulimit -u 10` runs 9 services at once, since the launcher
# holds one slot once a start has been refused (itself: its starting and
# reaping threads give theirs back); of 20 that sleep 2 seconds, 9 run and
# 11 fail to start with EAGAIN's text. On one core and on seven, where the
# launcher also makes starting threads that must give their slots back.
. "$(dirname "$0")/lib.sh"

((EUID == 0)) || skip "needs root to run the launcher as a user id no process has"
command -v setpriv >/dev/null || skip "setpriv (util-linux) is not installed"
command -v taskset >/dev/null || skip "taskset (util-linux) is not installed"
[[ -r /proc/self/status ]] || skip "no /proc to find a user id no process has"
if [[ ${VELMOR_THREAD_SANITIZED:-0} == 1 ]]; then
  skip "ThreadSanitizer's runtime makes a thread of its own, which the limit counts"
fi
if emulated_launcher; then
  skip "under an emulator: qemu-user aborts when the limit keeps it from making a thread"
fi

# The limit counts every process of the real user: one that owns none.
# Processes end while they are read, so a file that is gone is passed over.
in_use=" "
for status in /proc/[0-9]*/status; do
  { while read -r key real _; do
    [[ $key == Uid: ]] && { in_use+="$real "; break; }
  done <"$status"; } 2>/dev/null || true
done
# Far above any system's or person's id, and one per run, so that runs side
# by side (two builds' suites at once) never share the limit.
uid=""
first=$((2000000000 + $$))
for ((candidate = first; candidate < first + 1000; candidate++)); do
  [[ $in_use == *" $candidate "* ]] || { uid=$candidate; break; }
done
[[ -n $uid ]] || skip "no free user id in $first-$((first + 999))"

# The launcher, its services and what they write, all reachable by that user
# (the build tree may lie under a directory only root can enter).
chmod 755 "$WORK"
cp "$VELMOR" ./velmor
mkdir ran
chown "$uid:$uid" ran
names=()
for ((i = 1; i <= 20; i++)); do
  names+=("$(printf 's%02d' "$i")")
done
manifest "${names[@]}"
for name in "${names[@]}"; do
  service "$name" <<'PROGRAM'
#!/bin/sh
: >"ran/${0##*/}"
exec sleep 2
PROGRAM
done

# The cores this test may use, one number each.
allowed=()
IFS=, read -ra ranges <<<"$(taskset -pc $$ | sed 's/.*: //')"
for range in "${ranges[@]}"; do
  for ((c = ${range%-*}; c <= ${range#*-}; c++)); do allowed+=("$c"); done
done
cores=(1)
if ((${#allowed[@]} >= 7)); then
  cores+=(7)
else
  echo "seven cores not tried: this test may use ${#allowed[@]}"
fi
for n in "${cores[@]}"; do
  rm -f ran/*
  status=0
  taskset -c "$(IFS=,; echo "${allowed[*]:0:n}")" setpriv --reuid="$uid" --regid="$uid" --clear-groups -- \
    bash -c 'ulimit -u 10 && exec ./velmor' >actual.out || status=$?
  ((status == 0)) || fail "on $n cores the launcher exited $status"
  ran=$(ls ran | wc -l)
  ((ran == 9)) || fail "on $n cores $ran services ran, not 9: $(cat actual.out)"
  # Exactly the ones that did not run failed to start, each once.
  {
    echo "$start_banner"
    printf 'Starting service: %s\n' "${names[@]}"
    echo "$running_banner"
    for name in "${names[@]}"; do
      [[ -e ran/$name ]] ||
        echo "Error executing service $name: fork/exec ./apps/bin/$name: resource temporarily unavailable"
    done
  } >expected.out
  expect_console expected.out actual.out
  echo "on $n cores: 9 ran, 11 refused"
done
