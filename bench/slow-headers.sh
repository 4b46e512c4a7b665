#!/usr/bin/env bash
# Slow-headers benchmark, run on demand (never in CI): slowhttptest, a peer's own test of
# slow HTTP attacks, in its slow-headers mode against the gate's health route, with as many
# connections as the descriptor limit leaves room for: each sends a head that never ends,
# one more field every few seconds, while slowhttptest asks for the route on a connection
# of its own every second. Prints, second by second, how many it held and whether the gate
# answered, and in sum which seconds the service was unavailable. Loopback only, bounded
# in time. slowhttptest opens its connections ever more slowly as it holds more of them
# (here some 100 a second past 18,000), hence the high rate and the long run: it reaches
# the descriptor limit some 120 s in, and the last 30 s show what the gate does there.
# Give two programs to compare them in one run.
#
# Usage: bench/slow-headers.sh [corvane-binary [other-corvane-binary]]   (default: build/release/corvane)
# Environment: CONNECTIONS (the descriptor limit less 10), RATE (new connections a second,
#              2000), LENGTH (seconds, 150), INTERVAL (seconds between a connection's fields,
#              30), PROBE (seconds the probe waits for its answer, 5), OUT (a folder to keep
#              each program's CSV in; default: none).
# The gate and slowhttptest run with this shell's descriptor limit (65,536, or the hard
# limit when lower).
# Needs: slowhttptest, python3 (scripts/install-deps.sh --test).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
programs=("${@:-$root/build/release/corvane}")

bin=${programs[0]}
# shellcheck source=common.sh
source "$here/common.sh"
require slowhttptest python3
connections=${CONNECTIONS:-$(($(ulimit -n) - 10))}
rate=${RATE:-2000}
length=${LENGTH:-150}
interval=${INTERVAL:-30}
probe=${PROBE:-5}
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); descriptor limit $(ulimit -n)"
echo "slowhttptest -H: $connections connections at $rate a second, $length s, a field every $interval s"
number=0
for bin in "${programs[@]}"; do
  require
  number=$((number + 1))
  echo "== $bin"
  port=$(free_port)
  start_gate "{\"gate_port\": $port}"
  # slowhttptest ends by itself after the test's length; the timeout only bounds a hang.
  timeout $((length + 60)) slowhttptest -H -c "$connections" -r "$rate" -l "$length" -i "$interval" -p "$probe" \
    -u "http://127.0.0.1:$port/__corvane/health" -g -o "$work/slow-$number" >"$work/slow-$number.log" 2>&1 || true
  if [[ ! -s $work/slow-$number.csv ]]; then
    echo "slowhttptest wrote no figures:" >&2
    tail -20 "$work/slow-$number.log" >&2
    exit 1
  fi
  [[ -z ${OUT:-} ]] || { mkdir -p "$OUT"; cp "$work/slow-$number.csv" "$OUT/slow-headers-$number.csv"; }
  python3 - "$work/slow-$number.csv" <<'PY'
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1])))
key = next(k for k in rows[0] if k.strip().lower().startswith("service"))
down = [int(row["Seconds"]) for row in rows if int(row[key]) == 0]
print(f"{'second':>7}{'connected':>11}{'pending':>9}{'closed':>9}  service")
for row in rows:
    second = int(row["Seconds"])
    if second % 10 == 0 or second in down or row is rows[-1]:
        print(f"{second:>7}{int(row['Connected']):>11}{int(row['Pending']):>9}{int(row['Closed']):>9}  "
              f"{'available' if int(row[key]) else 'UNAVAILABLE'}")
most = max(int(row["Connected"]) for row in rows)
if down:
    at = next(int(row["Connected"]) for row in rows if int(row["Seconds"]) == down[0])
    print(f"unavailable {len(down)} of {len(rows)} seconds, from second {down[0]} ({at} connected) to {down[-1]};"
          f" at most {most} connected")
else:
    print(f"available every second of {len(rows)}; at most {most} connected at once")
PY
  kill "$gate_pid"
  wait "$gate_pid" 2>/dev/null || true
  rm -rf "$work/data"
done
