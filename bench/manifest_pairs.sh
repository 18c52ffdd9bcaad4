#!/usr/bin/env bash
# The manifest reader's throughput against an older build of it, in
# interleaved pairs (A B, B A, ...) on one pinned core, so that drift in
# clock speed and load falls on both alike.
#
#   BASE=PATH bench/manifest_pairs.sh
#
# BASE is an older build's velmor_manifest_throughput, for instance:
#   git worktree add /tmp/old COMMIT && (cd /tmp/old && cmake --preset bench &&
#     cmake --build --preset bench)
#   BASE=/tmp/old/build/bench/bench/velmor_manifest_throughput bench/manifest_pairs.sh
#
# Environment (defaults): PAIRS=12, CPU=1 (the core both run on),
# NEW=build/bench/bench/velmor_manifest_throughput (built if missing).
# Prints new/BASE per pair for the document in memory and streamed, then
# the medians.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
PAIRS=${PAIRS:-12}
CPU=${CPU:-1}
NEW=${NEW:-$build/bench/velmor_manifest_throughput}
BASE=${BASE:?set BASE to an older build of velmor_manifest_throughput}
[[ -x $BASE ]] || { log "BASE=$BASE is not an executable"; exit 1; }
if [[ ! -x $NEW ]]; then
  log "building the bench preset..."
  build_with sh -c 'cmake --preset bench && cmake --build --preset bench'
fi
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$CPU")

# figure OUTPUT WHICH: the MB/s of one line of the tool's output.
figure() { sed -n "s/.*$2: *\([0-9.]*\) MB\/s.*/\1/p" <<<"$1"; }

ratios=()
printf 'pair  load  in-memory  streamed   (new / BASE)\n'
for ((i = 1; i <= PAIRS; i++)); do
  order=(new base)
  ((i % 2)) || order=(base new)
  for which in "${order[@]}"; do
    bin=$NEW
    [[ $which == base ]] && bin=$BASE
    out=$("${pin[@]}" "$bin" --only-velmor --rounds 5)
    printf -v "${which}_memory" '%s' "$(figure "$out" decodeManifest)"
    printf -v "${which}_streamed" '%s' "$(figure "$out" streamed)"
  done
  # shellcheck disable=SC2154 # set through printf -v above
  line=$(awk -v a="$new_memory" -v b="$base_memory" -v c="$new_streamed" -v d="$base_streamed" \
    'BEGIN { printf "%.3f %.3f", a / b, c / d }')
  ratios+=("$line")
  printf '%4d  %4s  %9s  %8s\n' "$i" "$(cut -d' ' -f1 /proc/loadavg)" "${line% *}" "${line#* }"
done
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf 'median in memory %s, streamed %s over %d pairs\n' \
  "$(printf '%s\n' "${ratios[@]}" | cut -d' ' -f1 | median)" \
  "$(printf '%s\n' "${ratios[@]}" | cut -d' ' -f2 | median)" "$PAIRS"
