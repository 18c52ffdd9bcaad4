#!/usr/bin/env bash
# The README's two ways to stop everything from a script, each run as
# written in every kind of shell it is given for: the one with setsid in
# shells without job control, the one without in shells with it. The group
# kill must end the launcher and both services.
. "$(dirname "$0")/lib.sh"

command -v setsid >/dev/null || skip "setsid (util-linux) is not installed"
sleepers web worker
# The recipes call the launcher by name.
mkdir bin
ln -s "$VELMOR" bin/velmor
export PATH=$PWD/bin:$PATH

pids() { cat launcher.pid web.pid worker.pid 2>/dev/null || true; }
trap 'for p in $(pids); do kill -KILL "$p" 2>/dev/null || true; done; rm -rf "$WORK"' EXIT

# trial RECIPE JOBCONTROL WHAT COMMAND...: the recipe as a script for the
# shell COMMAND runs, waiting where the README has "# ..." until both
# services run; JOBCONTROL (yes or no) is what the shell must have.
trial() {
  local recipe=$1 control=$2 what=$3 status=0 p
  shift 3
  rm -f launcher.pid web.pid worker.pid velmor.log
  {
    case $control in
      yes) echo 'case $- in *m*) ;; *) echo "no job control: $-" >&2; exit 3 ;; esac' ;;
      no) echo 'case $- in *m*) echo "job control: $-" >&2; exit 3 ;; esac' ;;
    esac
    sed '/^# \.\.\.$/,$d' <<<"$recipe"
    echo 'echo "$pid" >launcher.pid'
    echo 'while [ ! -s web.pid ] || [ ! -s worker.pid ]; do sleep 0.1; done'
    sed '1,/^# \.\.\.$/d' <<<"$recipe"
    echo 'wait'
  } >trial.sh
  timeout 30 "$@" >trial.out 2>&1 || status=$?
  ((status != 3)) || fail "$what: $(cat trial.out)"
  ((status == 0)) || fail "$what: the shell ended with status $status: $(cat trial.out)"
  [[ -s web.pid && -s worker.pid ]] || fail "$what: the services never started"
  for ((tries = 0; tries < 100; tries++)); do
    alive "$(cat launcher.pid)" || alive "$(cat web.pid)" || alive "$(cat worker.pid)" || break
    sleep 0.1
  done
  for p in launcher web worker; do
    if alive "$(cat $p.pid)"; then
      fail "$what: the $p is still running after the group kill ($(cat trial.out))"
    fi
  done
  echo "$what: launcher and services stopped"
}

without=$(readme_block stop-script)
with=$(readme_block stop-job-control)
trial "$without" no "setsid recipe, sh script" sh trial.sh
trial "$without" no "setsid recipe, bash script" bash trial.sh
trial "$with" yes "job-control recipe, bash script with set -m" bash -c 'set -m; . ./trial.sh'
# An interactive shell on a terminal of its own, through script(1).
if ! command -v script >/dev/null; then
  echo "interactive shells not tried: script (util-linux) is not installed"
elif ! script -qec true /dev/null >/dev/null 2>&1; then
  echo "interactive shells not tried: script(1) could not open a terminal here"
else
  trial "$with" yes "job-control recipe, interactive bash" \
    script -qec "bash --norc --noprofile -i -c '. ./trial.sh'" /dev/null
  if command -v dash >/dev/null; then
    trial "$with" yes "job-control recipe, interactive dash" \
      script -qec "dash -i -c '. ./trial.sh'" /dev/null
  else
    echo "interactive dash not tried: dash is not installed"
  fi
fi
