#!/usr/bin/env bash
# Memory benchmark for large request heads, run on demand (never in CI): the gate's
# resident memory while connections without a key hold heads of about 407 KB whose bodies
# never come, and while kept-alive connections wait after one 360 KB head each; each also
# after the connections are closed. Give two programs to compare them in one run.
#
# Usage: bench/head-memory.sh [corvane-binary [other-corvane-binary]]   (default: build/release/corvane)
# Environment: WITHHELD (connections with withheld bodies, 1000), IDLE (idle connections, 300).
# Needs: python3.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
programs=("${@:-$root/build/release/corvane}")
withheld=${WITHHELD:-1000}
idle=${IDLE:-300}

bin=${programs[0]}
# shellcheck source=common.sh
source "$here/common.sh"
for bin in "${programs[@]}"; do
  require python3
  port=$(free_port)
  start_gate "{\"gate_port\": $port}"
  echo "== $bin"
  python3 "$here/head-memory.py" "$port" "$gate_pid" "$withheld" "$idle"
  kill "$gate_pid"
  wait "$gate_pid" 2>/dev/null || true
done
