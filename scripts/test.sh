#!/usr/bin/env bash
# Runs every test: the sanitizer build with the unit and end-to-end suites, the
# ThreadSanitizer build with the suites of what the gate's threads share (it builds only
# them), the release build (each source and header compiled on its own, as batches would
# hide a missing include) and its checks of the shipped program, then each fuzz target for
# a bounded time.
# Ends with how long each phase took and the total, also when a phase fails.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
timings=()
minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
report_times() {
  echo
  echo "Time per phase:"
  local line
  for line in "${timings[@]}"; do echo "  $line"; done
  echo "Total: $(minutes $((SECONDS - started))) on $(nproc) cores"
}
trap report_times EXIT
# phase <name> <command>...: runs the command and keeps its time; answers its status.
phase() {
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  timings+=("$(printf '%-14s %s' "$name" "$(minutes $((SECONDS - start)))")$( ((status == 0)) || echo ' (failed)')")
  return $status
}

phase "test world" bash tests/support/prepare-world.sh

phase "build dev" bash scripts/build.sh dev
phase "build tsan" bash scripts/build.sh tsan
phase "build release" bash scripts/build.sh release
phase "build fuzz" bash scripts/build.sh fuzz

status=0
phase "dev suites" ctest --preset dev || status=1
# Any ThreadSanitizer report fails its case (tests/CMakeLists.txt sets TSAN_OPTIONS).
phase "tsan suites" ctest --preset tsan || status=1
phase "release check" ctest --preset release -L release || status=1
# Each fuzz target runs for a fixed wall-clock time: one per core, so that none of them
# gets less than a core's worth of executions on a small machine.
phase "fuzz" ctest --preset fuzz --parallel "$(nproc)" || status=1
exit $status
