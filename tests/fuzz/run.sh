#!/usr/bin/env bash
# Builds the "fuzz" preset and fuzzes the manifest reader for a bounded time.
#   tests/fuzz/run.sh [SECONDS]   (default 60)
# Exits non-zero on any crash, leak, timeout or out-of-memory input; the
# inputs it finds and any crash artifacts stay under build/fuzz/.
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target velmor_manifest_fuzz

work="$root/build/fuzz/manifest"
mkdir -p "$work/corpus" "$work/artifacts"
log="$work/fuzz.log"

# New inputs go to the first corpus directory; the seeds are only read.
status=0
"$root/build/fuzz/tests/fuzz/velmor_manifest_fuzz" \
  -max_len=65536 -timeout=10 -max_total_time="$seconds" -detect_leaks=1 \
  -rss_limit_mb=2048 -print_final_stats=1 \
  -dict="$root/tests/fuzz/json.dict" \
  -artifact_prefix="$work/artifacts/" \
  "$work/corpus" "$root/tests/fuzz/corpus" >"$log" 2>&1 || status=$?

executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
if ((status != 0)); then
  tail -n 60 "$log" >&2
  echo "manifest fuzzing failed (exit $status); artifacts in $work/artifacts" >&2
  echo "executions: ${executions:-unknown}"
  exit "$status"
fi
echo "manifest fuzzing: no crash, leak or hang in ${seconds} s"
echo "executions: ${executions:-unknown}"
