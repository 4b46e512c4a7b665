#!/usr/bin/env bash
# Memory benchmark, run on demand (never in CI): the gate's resident memory while
# connections without a key hold what an outsider can make it hold (large heads whose
# bodies never come, kept-alive connections after large heads, chunk-size lines that never
# end, small heads waiting for their bodies, pairing bodies withheld at their last byte, the
# head budget held while a phone asks, one-byte heads up to the descriptor limit, the
# outsiders' account held by heads that never end while small requests are asked for, a
# burst of refused heads), each also after the connections are closed. Each case runs on a fresh gate; head-memory.py
# describes them. Give two programs to compare them in one run.
#
# Usage: bench/head-memory.sh [corvane-binary [other-corvane-binary]]   (default: build/release/corvane)
# Environment: CASES (default "withheld idle chunks small bodies bodyline budget onebyte
#              account refused"), the connections per case: WITHHELD (1000), IDLE (300),
#              CHUNKS (3000), SMALL (15000), BODIES and BODYLINE (15000), BUDGET (2000),
#              ONEBYTE (20000, at most what the descriptor limit allows), ACCOUNT (11000),
#              REFUSED (16000),
#              and WARM (3): connections of the case's kind opened and closed first.
# Needs: python3.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
programs=("${@:-$root/build/release/corvane}")
cases=${CASES:-withheld idle chunks small bodies bodyline budget onebyte account refused}
declare -A counts=(
  [withheld]=${WITHHELD:-1000} [idle]=${IDLE:-300} [chunks]=${CHUNKS:-3000} [small]=${SMALL:-15000}
  [bodies]=${BODIES:-15000} [bodyline]=${BODYLINE:-15000} [budget]=${BUDGET:-2000}
  [onebyte]=${ONEBYTE:-20000} [account]=${ACCOUNT:-11000} [refused]=${REFUSED:-16000}
)

bin=${programs[0]}
# shellcheck source=common.sh
source "$here/common.sh"
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for bin in "${programs[@]}"; do
  require python3
  echo "== $bin"
  for case in $cases; do
    port=$(free_port)
    start_gate "{\"gate_port\": $port}"
    python3 "$here/head-memory.py" "$case" "$port" "$gate_pid" "${counts[$case]}" "$key"
    kill "$gate_pid"
    wait "$gate_pid" 2>/dev/null || true
    rm -rf "$work/data"
  done
done
