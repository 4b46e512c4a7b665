#!/usr/bin/env bash
# What a connection without a key holds of its own, run on demand (never in CI): for each
# case of connection-cost.py (waiting for its body, its head unfinished, a refusal lingering),
# the gate's resident memory per connection and, from heaptrack, the heap's bytes per
# connection by the place that allocated them: COUNT connections and twice as many, each on
# a fresh gate killed while they are held, the difference divided by COUNT (what the gate
# holds whatever its connections, such as its pollers' records made at the start, drops out).
# heaptrack follows a dynamically linked program only: for a statically linked one (the
# release build) only the resident memory is shown. Asio recycles a freed coroutine frame
# or operation for the next one that fits, which heaptrack then counts where the block was
# first taken; for each frame where it is alive, build with that recycling off:
#   cmake -S . -B build/memattr -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_STATIC=OFF \
#     -DCORVANE_TESTS=OFF -DCMAKE_CXX_FLAGS="-DBOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING \
#     -DBOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING" && cmake --build build/memattr --target corvane
#
# Usage: bench/connection-cost.sh [corvane]   (default: build/memattr/corvane)
# Environment: CASES (default "body head refused"), COUNT (1000), HEAD (the request's size
#              in bytes, 600; the own room is filled by some 5,700).
# Needs: python3, heaptrack for a dynamically linked program (scripts/install-deps.sh --test).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$(dirname "$here")/build/memattr/corvane}
count=${COUNT:-1000}
# shellcheck source=common.sh
source "$here/common.sh"
require python3
traced=0
if ldd "$bin" >/dev/null 2>&1; then
  traced=1
  command -v heaptrack_print >/dev/null || { echo "Missing heaptrack" >&2; exit 1; }
  gate_launcher=(heaptrack -o "$work/record")
fi
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $bin"
for case in ${CASES:-body head refused}; do
  echo "== $case"
  for n in "$count" $((2 * count)); do
    rm -f "$work"/record*
    port=$(free_port)
    start_gate "{\"gate_port\": $port}"
    # The gate itself, under heaptrack's shell (stopped at exit with the others, should a
    # case fail before it kills it).
    gate=$gate_pid
    if ((traced)); then
      gate=$(pgrep -P "$gate_pid" -x corvane)
      pids+=("$gate")
    fi
    KILL=$traced python3 "$here/connection-cost.py" hold "$case" "$port" "$gate" "$n"
    ((traced)) || kill "$gate_pid"
    wait "$gate_pid" 2>/dev/null || true
    if ((traced)); then
      heaptrack_print -f "$work"/record* -l 0 -a 0 -p 0 -T 0 --flamegraph-cost-type leaked \
        -F "$work/stacks-$n" >/dev/null 2>&1
    fi
    rm -rf "$work/data"
  done
  if ((traced)); then
    python3 "$here/connection-cost.py" sites "$work/stacks-$count" "$work/stacks-$((2 * count))" "$count"
  fi
done
