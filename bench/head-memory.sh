#!/usr/bin/env bash
# Memory benchmark, run on demand (never in CI): the gate's resident memory while
# connections without a key hold what an outsider can make it hold (large heads whose
# bodies never come, kept-alive connections after large heads, chunk-size lines that never
# end, small heads waiting for their bodies, pairing bodies withheld at their last byte, the
# head budget held while a phone asks, one-byte heads up to the descriptor limit, the
# outsiders' account held by heads that never end while small requests are asked for, a
# burst of refused heads, connections that send nothing past the descriptor limit while
# the gate's own clients ask, a phone browser's requests while the account is held, the
# peak at the connection limit against the worst case the program's README states), each
# also after the connections are closed; and the gate's CPU per trickled byte on a long and
# a short head. Each case runs on a fresh gate; head-memory.py describes them. Give two
# programs to compare them in one run.
#
# Usage: bench/head-memory.sh [corvane-binary [other-corvane-binary]]   (default: build/release/corvane)
# Environment: CASES (default "withheld idle chunks small bodies bodyline budget onebyte
#              account refused silent browser peak trickle"), the connections per case:
#              WITHHELD (1000), IDLE (300), CHUNKS (3000), SMALL (15000), BODIES and
#              BODYLINE (15000), BUDGET (2000), ONEBYTE (20000, at most what the descriptor
#              limit allows), ACCOUNT (11000), REFUSED (16000), SILENT and PEAK (0: this
#              shell's descriptor limit, or the gate's when higher, and 100 more),
#              BROWSER (0: that limit less 1,500); TRICKLE (3000), the bytes trickled into
#              each head, and TRICKLE_HEADS (150, 0 for none), the heads one sender
#              trickles into at once;
#              WORST_CASE_MIB, the worst case the peak is held against (default: the one
#              stated in the README of the repository the program was built in, as
#              <repo>/build/release/corvane); ACCOUNT_MIB (64), the size of each account
#              the peak fills; and WARM (3): connections of the case's kind opened and
#              closed first.
# The gate starts with this shell's descriptor limit (65,536, or the hard limit when
# lower); connections past what one process may open are held by helper processes with
# limits of their own.
# Needs: python3.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
programs=("${@:-$root/build/release/corvane}")
cases=${CASES:-withheld idle chunks small bodies bodyline budget onebyte account refused silent browser peak trickle}
declare -A counts=(
  [withheld]=${WITHHELD:-1000} [idle]=${IDLE:-300} [chunks]=${CHUNKS:-3000} [small]=${SMALL:-15000}
  [bodies]=${BODIES:-15000} [bodyline]=${BODYLINE:-15000} [budget]=${BUDGET:-2000}
  [onebyte]=${ONEBYTE:-20000} [account]=${ACCOUNT:-11000} [refused]=${REFUSED:-16000}
  [silent]=${SILENT:-0} [browser]=${BROWSER:-0} [peak]=${PEAK:-0} [trickle]=${TRICKLE:-3000}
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
    WORST_CASE_README=$(dirname "$(dirname "$(dirname "$bin")")")/README.md \
      python3 "$here/head-memory.py" "$case" "$port" "$gate_pid" "${counts[$case]}" "$key"
    kill "$gate_pid"
    wait "$gate_pid" 2>/dev/null || true
    rm -rf "$work/data"
  done
done
