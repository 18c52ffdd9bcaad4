#!/usr/bin/env bash
# Launch benchmarks: velmor against spawn floors and common tools on the same
# workloads, interleaved round after round, then first-start latency.
#
#   bench/run.sh            every tool, round after round (below)
#   bench/run.sh pairs ...  quiet-machine mode: the launcher and its floors in
#                           strict alternation, ratios per round (pairs.sh)
#
# Environment (defaults):
#   ROUNDS=5        timed rounds per workload
#   N_EXIT0=10000   services in the exit0 workload
#   N_SLEEP1=25000  services in the sleep1 workload (all alive at once)
#   PAR_N=500       programs given to GNU parallel (about 27 ms each)
#   FIRST_RUNS=50   first-start runs per tool
#   TIMEOUT=120     seconds before a run is killed and reported as a hang
#   REPORT=FILE     also write the tables to FILE
#
# Ratios are against the vfork-style floor at T=cores of the same run: the
# machine is shared, so only figures from one run are comparable.
set -euo pipefail

if [[ ${1:-} == pairs ]]; then
  shift
  exec bash "$(dirname "${BASH_SOURCE[0]}")/pairs.sh" "$@"
fi

ROUNDS=${ROUNDS:-5}
N_EXIT0=${N_EXIT0:-10000}
N_SLEEP1=${N_SLEEP1:-25000}
PAR_N=${PAR_N:-500}
FIRST_RUNS=${FIRST_RUNS:-50}
TIMEOUT=${TIMEOUT:-120}
REPORT=${REPORT:-}
CORES=$(nproc)

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
VELMOR=${VELMOR:-$build/velmor}
FLOOR=$build/bench/spawn_floor
FIRST=$build/bench/first_start
FLOOR_STATIC=$build/bench/spawn_floor_static

# ---- build -----------------------------------------------------------------
log "building the bench preset..."
build_with sh -c 'cmake --preset bench && cmake --build --preset bench'
for f in "$VELMOR" "$FLOOR" "$FIRST" "$FLOOR_STATIC"; do
  [[ -x $f ]] || { log "missing $f after the build"; exit 1; }
done

# ---- peers -----------------------------------------------------------------
have_gnu_parallel() { command -v parallel >/dev/null && parallel --version 2>/dev/null | grep -q 'GNU parallel'; }
missing=()
have_gnu_parallel || missing+=(parallel)
[[ -x /usr/bin/time ]] || missing+=(time)
if ((${#missing[@]})); then
  if ((EUID == 0)); then
    log "installing ${missing[*]}..."
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null 2>&1 ||
      { apt-get update -qq >/dev/null 2>&1 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null 2>&1; } ||
      log "could not install ${missing[*]}; those peers are skipped"
  else
    log "not root: ${missing[*]} not installed; those peers are skipped"
  fi
fi
HAVE_PARALLEL=0; have_gnu_parallel && HAVE_PARALLEL=1
HAVE_TIME=0; [[ -x /usr/bin/time ]] && HAVE_TIME=1

# ---- limits ----------------------------------------------------------------
# sleep1 keeps N_SLEEP1 processes alive at once: they need pids, and (for a
# non-root user) RLIMIT_NPROC. Descriptors are not a concern for the floors.
pid_max=$(cat /proc/sys/kernel/pid_max)
if ((N_SLEEP1 + 1000 > pid_max)); then
  log "warning: N_SLEEP1=$N_SLEEP1 leaves little pid headroom (pid_max=$pid_max)"
fi
nproc_limit=$(ulimit -u)
if [[ $nproc_limit != unlimited ]] && ((EUID != 0 && nproc_limit < N_SLEEP1 + 1000)); then
  ulimit -u $((N_SLEEP1 + 1000)) 2>/dev/null && log "raised RLIMIT_NPROC to $((N_SLEEP1 + 1000))" ||
    log "warning: RLIMIT_NPROC=$nproc_limit is below N_SLEEP1"
fi

# ---- workloads -------------------------------------------------------------
make_workspace velmor-bench
service_program "$prog/exit0"
service_program "$prog/stamp" -DSTAMP
service_program "$prog/exec1" -DEXEC_ARG
service_program "$prog/sleep1" -DSLEEP1
service_program "$prog/sleep1-stamp" -DSLEEP1 -DSTAMP

log "building workloads in $work..."
declare -A N=([exit0]=$N_EXIT0 [sleep1]=$N_SLEEP1)
make_workload "$work/exit0" "$prog/exit0" "$N_EXIT0"
make_workload "$work/sleep1" "$prog/sleep1" "$N_SLEEP1"
# GNU parallel gets the first PAR_N paths only.
for wl in exit0 sleep1; do head -n "$PAR_N" "$work/$wl/paths" >"$work/$wl/paths.par"; done
make_workload "$work/first" "$prog/stamp" 10 f
# The output check runs the same manifests with services that stamp their
# start, so that every run is counted, not just every line.
make_workload "$work/exit0.check" "$prog/stamp" "$N_EXIT0"
make_workload "$work/sleep1.check" "$prog/sleep1-stamp" "$N_SLEEP1"

TOOLS=(velmor vforkC vfork1 posixC posix1 xargs bash)
((HAVE_PARALLEL)) && TOOLS+=(parallel)

label() {
  case $1 in
    velmor) echo "velmor" ;;
    vforkC) echo "floor vfork-style, T=$CORES (reference)" ;;
    vfork1) echo "floor vfork-style, T=1" ;;
    posixC) echo "floor posix_spawn, T=$CORES" ;;
    posix1) echo "floor posix_spawn, T=1" ;;
    xargs) echo "xargs -P 0 -n 1 exec1" ;;
    bash) echo "bash loop: & + wait" ;;
    parallel) echo "GNU parallel -j0 †" ;;
    vforkS) echo "floor vfork-style, T=$CORES, statically linked" ;;
    direct) echo "no launcher: the service exec'd directly (1 service)" ;;
  esac
}

# Median of one sorted number a line.
MEDIAN='{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'

tool_n() { if [[ $2 == parallel ]]; then echo "$PAR_N"; else echo "${N[$1]}"; fi; }

# run_tool WORKLOAD TOOL [measure options...]: prints "wall rss threads status"
run_tool() {
  local wl=$1 tool=$2
  shift 2
  local n=${N[$wl]} opts=("$@") cmd=()
  case $tool in
    velmor) cmd=("$VELMOR") ;;
    vforkC) cmd=("$FLOOR" vfork "$n" "$CORES" ./apps/bin/s00001) ;;
    vfork1) cmd=("$FLOOR" vfork "$n" 1 ./apps/bin/s00001) ;;
    posixC) cmd=("$FLOOR" posix "$n" "$CORES" ./apps/bin/s00001) ;;
    posix1) cmd=("$FLOOR" posix "$n" 1 ./apps/bin/s00001) ;;
    # xargs needs a command to put each path after; exec1 is a no-libc
    # execve of its argument, so each program costs one extra exec, no shell.
    xargs) opts+=(-i paths); cmd=(xargs -P 0 -n 1 "$prog/exec1") ;;
    bash) cmd=(bash -c 'mapfile -t p < paths; for x in "${p[@]}"; do "$x" & done; wait') ;;
    parallel) opts+=(-i paths.par); cmd=(parallel -j0 --will-cite) ;;
  esac
  (cd "$work/$wl" && "$FLOOR" measure -t "$TIMEOUT" -e "$work/$wl.$tool.err" "${opts[@]}" -- "${cmd[@]}")
}

# ---- output check (untimed) -----------------------------------------------
# stamps FILE: "count spread_ms" of the start stamps the services wrote.
stamps() {
  perl -e '
    open(my $f, "<", $ARGV[0]) or do { print "0 0\n"; exit };
    binmode $f; local $/ = \16;
    my ($n, $lo, $hi) = (0, undef, undef);
    while (my $r = <$f>) {
      last if length($r) < 16;
      my ($s, $ns) = unpack("q<q<", $r);
      my $t = $s * 1e9 + $ns;
      $lo = $t if !defined($lo) || $t < $lo;
      $hi = $t if !defined($hi) || $t > $hi;
      $n++;
    }
    printf "%d %.1f\n", $n, $n ? ($hi - $lo) / 1e6 : 0;
  ' "$1"
}

declare -A CHECK
check_launcher() {
  local wl=$1 n=${N[$1]} dir=$work/$1.check out=$work/$1.velmor.out peak="n/a" res
  rm -f "$dir/t.stamp"
  cg=/sys/fs/cgroup/pids/velmor-bench.$$
  if ! mkdir "$cg" 2>/dev/null || [[ ! -r $cg/pids.peak ]]; then
    [[ -d $cg ]] && rmdir "$cg" 2>/dev/null
    cg=""
  fi
  if [[ -n $cg ]]; then
    res=$(cd "$dir" && echo "$BASHPID" >"$cg/cgroup.procs" &&
      exec "$FLOOR" measure -t "$TIMEOUT" -s -o "$out" -e "$work/$wl.velmor.check.err" -- "$VELMOR")
    peak=$(cat "$cg/pids.peak")
    rmdir "$cg" 2>/dev/null || true
    cg=""
  else
    res=$(cd "$dir" && "$FLOOR" measure -t "$TIMEOUT" -s -o "$out" -e "$work/$wl.velmor.check.err" -- "$VELMOR")
  fi
  local starting errors header running total ran spread
  starting=$(grep -c '^Starting service: ' "$out" || true)
  errors=$(grep -c '^Error executing service ' "$out" || true)
  header=$(grep -cx 'Velmor Engine v3 is starting up\.\.\.' "$out" || true)
  running=$(grep -cx 'Velmor Engine is running\.\.\.' "$out" || true)
  total=$(wc -l <"$out")
  read -r ran spread < <(stamps "$dir/t.stamp")
  local rss_time=""
  if ((HAVE_TIME)); then
    rss_time=$(cd "$work/$wl" && /usr/bin/time -f '%M' "$VELMOR" 2>&1 >/dev/null | tail -n 1)
  fi
  CHECK[$wl]="$res|$starting|$errors|$header|$running|$total|$peak|$rss_time|$ran|$spread"
  local ok=1
  ((starting == n && errors == 0 && header == 1 && running == 1 && ran == n)) || ok=0
  [[ ${res##* } == 0 ]] || ok=0
  if ((ok)); then
    log "$wl: output check passed ($starting starting lines, $ran services ran, no failure line)"
  else
    cp "$out" "/tmp/velmor-$wl.out" 2>/dev/null || true
    log "$wl: OUTPUT CHECK FAILED: status ${res##* }, $starting of $n starting lines, $ran of $n ran," \
      "$errors failure lines, header $header, running $running (output kept in /tmp/velmor-$wl.out)"
    grep -m 5 '^Error executing' "$out" >&2 || true
  fi
}

# ---- timed rounds ----------------------------------------------------------
bench_workload() {
  local wl=$1 r i k tool res ntools=${#TOOLS[@]}
  : >"$work/results.$wl"
  for ((r = 1; r <= ROUNDS; r++)); do
    # Rotate the order each round so that no tool always follows the same one.
    for ((k = 0; k < ntools; k++)); do
      i=$(((k + r) % ntools))
      tool=${TOOLS[$i]}
      local extra=()
      [[ $wl == sleep1 && $tool == velmor ]] && extra=(-s)
      res=$(run_tool "$wl" "$tool" "${extra[@]}")
      echo "$r $tool $res" >>"$work/results.$wl"
      log "  $wl round $r: $tool $res"
    done
  done
}

# table WORKLOAD: markdown table from results.WORKLOAD
table() {
  local wl=$1 n=${N[$1]} tool
  echo
  echo "### $wl: N=$n, $ROUNDS rounds, $CORES cores"
  echo
  echo "| tool | N | median s | min s | max s | µs/program | peak RSS MiB | × floor (median) |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|"
  local ref
  ref=$(awk '$2 == "vforkC" { print $3 }' "$work/results.$wl" | sort -g | awk "$MEDIAN")
  for tool in "${TOOLS[@]}"; do
    awk -v t="$tool" '$2 == t' "$work/results.$wl" | sort -k3,3g |
      awk -v label="$(label "$tool")" -v tn="$(tool_n "$wl" "$tool")" -v n="$n" -v ref="$ref" '
        { w[NR] = $3; if ($4 > rss) rss = $4; if ($6 != 0) bad++ }
        END {
          if (NR == 0) exit
          med = (NR % 2) ? w[(NR + 1) / 2] : (w[NR / 2] + w[NR / 2 + 1]) / 2
          est = med * n / tn
          note = bad ? sprintf(" (exit status != 0 in %d runs)", bad) : ""
          ratio = (tn == n) ? sprintf("%.2f", med / ref) : sprintf("%.1f at N=%d, est.", est / ref, n)
          printf "| %s%s | %d | %.3f | %.3f | %.3f | %.1f | %.1f | %s |\n",
            label, note, tn, med, w[1], w[NR], med / tn * 1e6, rss / 1024, ratio
        }'
  done
  if ((HAVE_PARALLEL)); then
    echo
    echo "† GNU parallel gets N=$PAR_N (it costs tens of ms per program); its ratio is its"
    echo "median scaled linearly to N=$n, an estimate."
  fi
  echo
  local c res starting errors header running total peak rss_time ran spread
  IFS='|' read -r res starting errors header running total peak rss_time ran spread <<<"${CHECK[$wl]}"
  read -r c_wall c_rss c_thr c_status <<<"$res"
  local thr_max
  thr_max=$(awk '$2 == "velmor" && $5 > m { m = $5 } END { print m + 0 }' "$work/results.$wl")
  ((c_thr > thr_max)) && thr_max=$c_thr
  echo "velmor output check (one extra run, stdout to a file, services that stamp their start):" \
    "exit status $c_status, $total lines, $starting 'Starting service' of $n, $errors 'Error executing' lines," \
    "header $header, 'is running' $running; $ran of $n services ran, first to last start ${spread} ms."
  echo "velmor in that run: ${c_wall} s, peak RSS $(awk -v k="$c_rss" 'BEGIN { printf "%.1f", k / 1024 }') MiB" \
    "(wait4 ru_maxrss${rss_time:+; /usr/bin/time %M in a further run: $(awk -v k="$rss_time" 'BEGIN { printf "%.1f", k / 1024 }') MiB})," \
    "max threads $thr_max (/proc/PID/task sampled every 1 ms in that run$([[ $wl == sleep1 ]] && echo ' and every timed run'))."
  [[ $peak != n/a ]] && echo "Peak tasks in its pids cgroup (launcher threads + live children + 2 for the harness): $peak."
  return 0
}

# ---- first start -------------------------------------------------------------
FIRST_TOOLS=(velmor vforkC posixC vforkS direct)
bench_first() {
  local per=$(((FIRST_RUNS + ROUNDS - 1) / ROUNDS)) r tool cmd
  for tool in "${FIRST_TOOLS[@]}"; do : >"$work/first.$tool"; done
  for ((r = 1; r <= ROUNDS; r++)); do
    for tool in "${FIRST_TOOLS[@]}"; do
      case $tool in
        velmor) cmd=("$VELMOR") ;;
        vforkC) cmd=("$FLOOR" vfork 10 "$CORES" ./apps/bin/f00001) ;;
        posixC) cmd=("$FLOOR" posix 10 "$CORES" ./apps/bin/f00001) ;;
        vforkS) cmd=("$FLOOR_STATIC" vfork 10 "$CORES" ./apps/bin/f00001) ;;
        direct) cmd=(./apps/bin/f00001) ;;
      esac
      local expect=10
      [[ $tool == direct ]] && expect=1
      (cd "$work/first" && "$FIRST" "$per" "$expect" t.stamp -- "${cmd[@]}") >>"$work/first.$tool"
    done
  done
}

first_table() {
  local tool
  echo
  echo "### first start: 10 services, $FIRST_RUNS+ runs per tool, $CORES cores"
  echo
  echo "Time from execve of the tool to the first service's first instruction"
  echo "(CLOCK_MONOTONIC in the forked child before execve; each service stamps its own start)."
  echo
  echo "| tool | runs | first median µs | first min µs | first max µs | all 10 started, median µs |"
  echo "|---|---:|---:|---:|---:|---:|"
  for tool in "${FIRST_TOOLS[@]}"; do
    local bad lm
    local expect=10
    [[ $tool == direct ]] && expect=1
    bad=$(awk -v e="$expect" '$3 != e || $4 != 0 { b++ } END { print b + 0 }' "$work/first.$tool")
    lm=$(awk '{ print $2 }' "$work/first.$tool" | sort -g | awk "$MEDIAN")
    awk '{ print $1 }' "$work/first.$tool" | sort -g |
      awk -v label="$(label "$tool")" -v bad="$bad" -v lm="$lm" '
        { f[NR] = $1 }
        END {
          m = (NR % 2) ? f[(NR + 1) / 2] : (f[NR / 2] + f[NR / 2 + 1]) / 2
          note = bad ? sprintf(" (%d runs missing stamps or failed)", bad) : ""
          printf "| %s%s | %d | %.0f | %.0f | %.0f | %.0f |\n", label, note, NR, m, f[1], f[NR], lm
        }'
  done
}

# ---- run -------------------------------------------------------------------
{
  echo "## velmor launch benchmarks"
  echo
  echo "\`bench/run.sh\` (ROUNDS=$ROUNDS N_EXIT0=$N_EXIT0 N_SLEEP1=$N_SLEEP1 PAR_N=$PAR_N FIRST_RUNS=$FIRST_RUNS)," \
    "$CORES cores, $(uname -sr), $(date -u +%Y-%m-%d)."
} >"$work/report.md"

for wl in exit0 sleep1; do
  log "$wl: output check..."
  check_launcher "$wl"
  log "$wl: $ROUNDS timed rounds (${TOOLS[*]})..."
  bench_workload "$wl"
  table "$wl" >>"$work/report.md"
done
log "first start..."
bench_first
first_table >>"$work/report.md"

cat "$work/report.md"
[[ -n $REPORT ]] && cp "$work/report.md" "$REPORT"
exit 0
