#!/usr/bin/env bash
# Quiet-machine mode of the launch benchmarks: the launcher and its floors
# in strict alternation (A B A B ...), each figure a ratio within one round.
#
#   bench/run.sh pairs [SET...]
#
# Sets (all by default):
#   exit0      N_EXIT0 services that exit at once: velmor, the vfork-style
#              floor at T = cores, the portable build (and BASE)
#   sleep1     N_SLEEP1 services alive together for a second: the same tools
#   started    10 and 100 stamping services, the time until the last one has
#              started: velmor against the statically linked floor at T = 1
#              and at T = cores (and BASE)
#   first      the time until the first of 10 services has started: velmor
#              against the statically linked floor (and BASE)
#   pid1       N_EXIT0 services that exit at once, the launcher as process 1
#              of a pid namespace of its own (unshare --pid --fork; root
#              only): velmor against BASE, or against the floor
#   reap       N_REAP services that exit at once, in a pids cgroup: the peak
#              of threads plus live and unreaped children; and, as root, the
#              same in a pid namespace whose pid_max is PID_MAX: failed starts
#
# Environment (defaults):
#   PAIRS=15           rounds per set
#   N_EXIT0=10000 N_SLEEP1=25000 N_REAP=20000 PID_MAX=5000 REAP_RUNS=5
#   BASE=PATH          another velmor binary (an older build) measured beside
#   NOISY_FOREIGN=0.5  a set is noisy when other processes used more cores than
#                      this just before it, during its runs (median) or just
#                      after it
#   RETRIES=2          a noisy set is measured again, up to this many times
#   REPORT=FILE        also write the tables to FILE
#
# Each tool's output goes to a file. Per round, each tool's time is divided by
# the reference's time in the same round; a set reports the median, min and max
# of those ratios, the number of rounds, the load average before and after, and
# the cores that other processes (before, during, after) and the hypervisor
# (steal, during) took.
set -euo pipefail

PAIRS=${PAIRS:-15}
N_EXIT0=${N_EXIT0:-10000}
N_SLEEP1=${N_SLEEP1:-25000}
N_REAP=${N_REAP:-20000}
PID_MAX=${PID_MAX:-5000}
REAP_RUNS=${REAP_RUNS:-5}
BASE=${BASE:-}
NOISY_FOREIGN=${NOISY_FOREIGN:-0.5}
RETRIES=${RETRIES:-2}
REPORT=${REPORT:-}
TIMEOUT=${TIMEOUT:-120}
CORES=$(nproc)
SETS=("$@")
((${#SETS[@]})) || SETS=(exit0 sleep1 started first pid1 reap)

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
portable_build=$root/build/bench-portable
VELMOR=$build/velmor
VELMOR_PORTABLE=$portable_build/velmor
FLOOR=$build/bench/spawn_floor
FLOOR_STATIC=$build/bench/spawn_floor_static
FIRST=$build/bench/first_start

# ---- build -----------------------------------------------------------------
log "building the bench preset and the portable backend beside it..."
build_with sh -c 'cmake --preset bench && cmake --build --preset bench &&
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DVELMOR_SPAWNER=portable && cmake --build "$1" --target velmor' sh "$portable_build"
[[ -z $BASE || -x $BASE ]] || { log "BASE=$BASE is not an executable"; exit 1; }

# ---- workloads -------------------------------------------------------------
make_workspace velmor-pairs
service_program "$prog/exit0"
service_program "$prog/stamp" -DSTAMP
service_program "$prog/sleep1" -DSLEEP1

log "building workloads in $work..."
make_workload "$work/exit0" "$prog/exit0" "$N_EXIT0"
make_workload "$work/sleep1" "$prog/sleep1" "$N_SLEEP1"
make_workload "$work/started10" "$prog/stamp" 10
make_workload "$work/started100" "$prog/stamp" 100
make_workload "$work/reap" "$prog/exit0" "$N_REAP"

# tool_cmd TOOL N: the command of TOOL for a workload of N services, in CMD.
tool_cmd() {
  case $1 in
    velmor) CMD=("$VELMOR") ;;
    portable) CMD=("$VELMOR_PORTABLE") ;;
    base) CMD=("$BASE") ;;
    velmor1) CMD=(unshare --pid --fork "$VELMOR") ;;
    base1) CMD=(unshare --pid --fork "$BASE") ;;
    vfork1) CMD=(unshare --pid --fork "$FLOOR" vfork "$2" "$CORES" ./apps/bin/s00001) ;;
    vforkC) CMD=("$FLOOR" vfork "$2" "$CORES" ./apps/bin/s00001) ;;
    staticC) CMD=("$FLOOR_STATIC" vfork "$2" "$CORES" ./apps/bin/s00001) ;;
    static1) CMD=("$FLOOR_STATIC" vfork "$2" 1 ./apps/bin/s00001) ;;
  esac
}

label() {
  case $1 in
    velmor) echo "velmor" ;;
    portable) echo "velmor, portable backend (vfork)" ;;
    base) echo "BASE ($BASE)" ;;
    velmor1) echo "velmor as process 1" ;;
    base1) echo "BASE as process 1" ;;
    vfork1) echo "floor vfork-style, T=$CORES, in a pid namespace" ;;
    vforkC) echo "floor vfork-style, T=$CORES" ;;
    staticC) echo "floor vfork-style, T=$CORES, static" ;;
    static1) echo "floor vfork-style, T=1, static" ;;
  esac
}

# ---- rounds ----------------------------------------------------------------
# One line per run in $work/runs.SET: "round tool value foreign steal rss
# threads status", value being wall seconds (KIND=wall), or the microseconds
# until the last (KIND=last) or first (KIND=first) service started.
run_once() {
  local kind=$1 dir=$2 n=$3 tool=$4 line out=$work/out.txt
  tool_cmd "$tool" "$n"
  case $kind in
    wall)
      line=$(cd "$dir" && "$FLOOR" measure -c -s -t "$TIMEOUT" -o "$out" -e "$work/err.txt" -- "${CMD[@]}")
      read -r wall rss threads status foreign steal <<<"$line"
      echo "$wall $foreign $steal $rss $threads $status"
      ;;
    first | last)
      line=$(cd "$dir" && "$FLOOR" measure -c -t "$TIMEOUT" -o "$work/first.txt" -- \
        "$FIRST" -o "$out" 1 "$n" t.stamp -- "${CMD[@]}")
      read -r wall rss threads status foreign steal <<<"$line"
      read -r first last stamps code <"$work/first.txt"
      ((stamps == n && code == 0)) || status=1
      echo "$([[ $kind == first ]] && echo "$first" || echo "$last") $foreign $steal $rss $threads $status"
      ;;
  esac
}

# rounds SET KIND DIR N TOOLS...: PAIRS rounds of every tool in turn.
rounds() {
  local set=$1 kind=$2 dir=$3 n=$4 r tool
  shift 4
  : >"$work/runs.$set"
  for ((r = 1; r <= PAIRS; r++)); do
    for tool in "$@"; do
      echo "$r $tool $(run_once "$kind" "$dir" "$n" "$tool")" >>"$work/runs.$set"
    done
  done
}

# stats: "median min max count" of one number a line.
stats() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "- - - 0"; exit }
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%g %g %g %d\n", m, v[1], v[NR], NR }'
}

# fastest SET TOOL|TOOL...: the one of these tools with the lowest median.
fastest() {
  local set=$1 tool best="" best_median="" median
  for tool in ${2//|/ }; do
    median=$(awk -v t="$tool" '$2 == t { print $3 }' "$work/runs.$set" | stats | cut -d' ' -f1)
    if [[ -z $best ]] || awk -v a="$median" -v b="$best_median" 'BEGIN { exit !(a < b) }'; then
      best=$tool best_median=$median
    fi
  done
  echo "$best"
}

# summary SET REF TOOLS...: per tool, its median value and the median, min and
# max of its per-round ratio to REF (or to the fastest of REF's "|"-separated
# tools).
summary() {
  local set=$1 ref=$2 tool value ratio failed
  shift 2
  [[ $ref == *"|"* ]] && ref=$(fastest "$set" "$ref")
  for tool in "$@"; do
    value=$(awk -v t="$tool" '$2 == t { print $3 }' "$work/runs.$set" | stats)
    failed=$(awk -v t="$tool" '$2 == t && $8 != 0 { n++ } END { print n + 0 }' "$work/runs.$set")
    ratio=$(awk -v t="$tool" -v ref="$ref" '
      $2 == ref { r[$1] = $3 }
      $2 == t { v[$1] = $3 }
      END { for (k in v) if (k in r && r[k] > 0) print v[k] / r[k] }' "$work/runs.$set" | stats)
    read -r vm _ _ vn <<<"$value"
    read -r rm rmin rmax rn <<<"$ratio"
    printf '| %s%s%s | %s | %s | %s | %s | %s |\n' "$(label "$tool")" \
      "$([[ $tool == "$ref" ]] && echo ' (reference)')" \
      "$( ((failed)) && echo " ($failed runs failed)")" "$vm" \
      "$([[ $tool == "$ref" ]] && echo 1 || printf '%.3f' "$rm")" \
      "$([[ $tool == "$ref" ]] || printf '%.3f' "$rmin")" \
      "$([[ $tool == "$ref" ]] || printf '%.3f' "$rmax")" "$vn"
  done
}

# others_idle: the cores other processes use while we stay idle for a second.
others_idle() { "$FLOOR" measure -c -- sleep 1 | cut -d' ' -f5; }

# noise SET LOAD_BEFORE LOAD_AFTER OTHERS_BEFORE OTHERS_AFTER: one line on the
# machine around SET. Sets NOISY when other processes used more than
# NOISY_FOREIGN cores just before, during (median) or just after it. Our own
# runs raise the load average, so it is shown but not judged.
noise() {
  local set=$1 foreign steal
  foreign=$(awk '{ print $4 }' "$work/runs.$set" | stats)
  steal=$(awk '{ print $5 }' "$work/runs.$set" | stats | cut -d' ' -f1)
  NOISY=$(awk -v a="$4" -v b="${foreign%% *}" -v c="$5" -v l="$NOISY_FOREIGN" \
    'BEGIN { print (a > l || b > l || c > l) ? 1 : 0 }')
  read -r fm _ fmax _ <<<"$foreign"
  echo "Load average before: $2; after: $3. Other processes took $4 cores just before," \
    "a median $fm (max $fmax) during the runs and $5 just after; the hypervisor took a median" \
    "$steal cores (steal) during the runs$( ((NOISY)) && echo '. NOISY: other processes moved the load')."
}

# measure_set SET KIND DIR N REF TOOLS...: rounds, repeated while noisy.
measure_set() {
  local set=$1 kind=$2 dir=$3 n=$4 ref=$5 attempt before after others_before others_after
  shift 5
  for ((attempt = 0; attempt <= RETRIES; attempt++)); do
    others_before=$(others_idle)
    before=$(cut -d' ' -f1-3 /proc/loadavg)
    log "$set: $PAIRS rounds of $* (load $before, others $others_before cores)..."
    rounds "$set" "$kind" "$dir" "$n" "$@"
    after=$(cut -d' ' -f1-3 /proc/loadavg)
    others_after=$(others_idle)
    {
      summary "$set" "$ref" "$@"
      [[ -n $BASE && $ref != base* ]] && summary "$set" base velmor | sed 's/^| velmor |/| velmor ÷ BASE, per round |/'
      echo
      noise "$set" "$before" "$after" "$others_before" "$others_after"
    } >"$work/table.$set"
    noise "$set" "$before" "$after" "$others_before" "$others_after" >/dev/null
    ((NOISY)) || break
    ((attempt < RETRIES)) && { log "$set: noisy, measuring again in 30 s"; sleep 30; }
  done
  cat "$work/table.$set"
}

header() {
  echo
  echo "### $1"
  echo
  echo "| tool | median $2 | × ref, median | min | max | rounds |"
  echo "|---|---:|---:|---:|---:|---:|"
}

with_base() { if [[ -n $BASE ]]; then echo "$@" base; else echo "$@"; fi; }

# ---- reaping ---------------------------------------------------------------
# peak_tasks TOOL: threads plus live and unreaped children at the peak, from a
# fresh pids cgroup (its own shell counts one).
peak_tasks() {
  cg=/sys/fs/cgroup/pids/velmor-pairs.$$
  mkdir "$cg" 2>/dev/null || { cg=""; echo "n/a"; return; }
  tool_cmd "$1" "$N_REAP"
  (cd "$work/reap" && echo "$BASHPID" >"$cg/cgroup.procs" && exec "${CMD[@]}") >"$work/reap.out" 2>&1
  cat "$cg/pids.peak"
  rmdir "$cg"
  cg=""
}

# in_small_pid_space TOOL: failed starts under pid_max PID_MAX, or n/a.
in_small_pid_space() {
  tool_cmd "$1" "$N_REAP"
  if ((EUID != 0)) || ! (cd "$work/reap" && unshare --pid --fork --mount-proc sh -c \
    "echo $PID_MAX > /proc/sys/kernel/pid_max && exec \"\$@\"" sh "${CMD[@]}") >"$work/ns.out" 2>&1; then
    [[ $1 == vforkC ]] && grep -q 'not started' "$work/ns.out" && {
      sed -n 's/.*: \([0-9]*\) of .*/\1/p' "$work/ns.out"
      return
    }
    echo "n/a"
    return
  fi
  grep -c '^Error executing service' "$work/ns.out" || true
}

reap_table() {
  local tools=(velmor vforkC portable) tool r
  [[ -n $BASE ]] && tools+=(base)
  echo
  echo "### reaping: N=$N_REAP services that exit at once, $REAP_RUNS runs each"
  echo
  echo "| tool | peak tasks (median, min-max) | failed starts, pid_max $PID_MAX (per run) |"
  echo "|---|---:|---|"
  for tool in "${tools[@]}"; do : >"$work/peak.$tool"; : >"$work/ns.$tool"; done
  for ((r = 1; r <= REAP_RUNS; r++)); do
    for tool in "${tools[@]}"; do
      peak_tasks "$tool" >>"$work/peak.$tool"
      in_small_pid_space "$tool" >>"$work/ns.$tool"
    done
  done
  for tool in "${tools[@]}"; do
    echo "| $(label "$tool") | $(sort -g "$work/peak.$tool" | awk '{ v[NR] = $1 } END { printf "%s (%s-%s)", v[int((NR + 1) / 2)], v[1], v[NR] }') | $(paste -sd' ' "$work/ns.$tool") |"
  done
  echo
  echo "Peak tasks: the launcher's threads, its live and unreaped children and one for the cgroup's shell."
}

# ---- run -------------------------------------------------------------------
{
  echo "## velmor launch benchmarks, paired"
  echo
  echo "\`bench/run.sh pairs\` (PAIRS=$PAIRS N_EXIT0=$N_EXIT0 N_SLEEP1=$N_SLEEP1 N_REAP=$N_REAP)," \
    "$CORES cores, $(uname -sr), $(date -u +%Y-%m-%d)."
} >"$work/report.md"

for set in "${SETS[@]}"; do
  case $set in
    exit0)
      {
        header "exit0: N=$N_EXIT0, wall time" "s"
        measure_set exit0 wall "$work/exit0" "$N_EXIT0" vforkC $(with_base velmor vforkC portable)
      } >>"$work/report.md"
      ;;
    sleep1)
      {
        header "sleep1: N=$N_SLEEP1, wall time" "s"
        measure_set sleep1 wall "$work/sleep1" "$N_SLEEP1" vforkC $(with_base velmor vforkC portable)
        awk '$2 == "velmor" { if ($6 > rss) rss = $6; if ($7 > thr) thr = $7 }
          END { printf "\nvelmor: peak RSS %.1f MiB, at most %d threads (/proc/PID/task every 1 ms).\n", rss / 1024, thr }' \
          "$work/runs.sleep1"
      } >>"$work/report.md"
      ;;
    started)
      for n in 10 100; do
        # The reference is whichever static floor was faster in this run.
        {
          header "all $n started: µs from exec until the last service starts; reference: the faster static floor" "µs"
          measure_set "started$n" last "$work/started$n" "$n" "static1|staticC" $(with_base velmor static1 staticC)
        } >>"$work/report.md"
      done
      ;;
    first)
      {
        header "first start, 10 services: µs from exec until the first service starts" "µs"
        measure_set first first "$work/started10" 10 "$([[ -n $BASE ]] && echo base || echo staticC)" \
          $(with_base velmor staticC)
      } >>"$work/report.md"
      ;;
    pid1)
      if ((EUID != 0)); then
        log "pid1: needs root for a pid namespace; skipped"
        continue
      fi
      {
        header "pid1: N=$N_EXIT0 as process 1 of a pid namespace, wall time" "s"
        if [[ -n $BASE ]]; then
          measure_set pid1 wall "$work/exit0" "$N_EXIT0" base1 velmor1 base1
        else
          measure_set pid1 wall "$work/exit0" "$N_EXIT0" vfork1 velmor1 vfork1
        fi
      } >>"$work/report.md"
      ;;
    reap) reap_table >>"$work/report.md" ;;
    *) log "unknown set $set"; exit 2 ;;
  esac
done

cat "$work/report.md"
[[ -n $REPORT ]] && cp "$work/report.md" "$REPORT"
exit 0
