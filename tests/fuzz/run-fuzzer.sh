#!/usr/bin/env bash
# Runs one fuzz target for a bounded time from its seed corpus; what it finds on the way
# is kept in the build's own corpus, so the next run starts from there. Any crash, leak,
# sanitizer report or time-out fails the test, with the input that caused it kept as
# crash-*, leak-* or timeout-* in the build's corpus folder.
set -uo pipefail
target=$1 seeds=$2 work=$3 seconds=$4
mkdir -p "$work"
cd "$work" || exit 1
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
[[ -n $symbolizer ]] && export ASAN_SYMBOLIZER_PATH=$symbolizer
"$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 "$work" "$seeds" >"$work/last-run.log" 2>&1
status=$?
grep -aE '^(INFO: Seed|#[0-9]+ +DONE|stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY|artifact_prefix)' "$work/last-run.log"
((status == 0)) || tail -n 60 "$work/last-run.log"
exit "$status"
