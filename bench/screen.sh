#!/usr/bin/env bash
# Screen bridge benchmark, run on demand (never in CI). Relays one VNC-like stream three
# ways: directly over TCP, through websockify (the usual WebSocket bridge for the viewer)
# and through the gate's bridge with a paired phone key. Prints MB/s, messages/s and the
# p50/p99 round trip of each, the gate/websockify ratios, and the gate's added memory per
# open bridge with BRIDGES bridges open.
#
# The gate's bridge always dials 127.0.0.1:5900, so the benchmark runs in a network
# namespace of its own (it re-runs itself under `unshare -n`; run it as root).
#
# Usage: bench/screen.sh [corvane-binary]   (default: build/release/corvane)
# Environment: BYTES (per throughput run, 2147483648), ROUND_TRIPS (20000), BRIDGES (100).
# Needs: websockify, node, python3, g++ (scripts/install-deps.sh --test).
#
# The stream's source and viewer are bench/screen-peer.cpp, built here, so that neither
# end is what caps a path: node's per-read cost held even direct TCP near websockify.
# Every relay here pays the kernel twice per byte (a read and a write), so the gate's
# figures are best read against direct TCP as well as against websockify.
#
# Last run (release build, quiet machine, load average 0.3 on 8 cores):
#   direct TCP   4452 MB/s  67935 messages/s  p50  35 us  p99   95 us
#   websockify   1192 MB/s  18207 messages/s  p50  90 us  p99  174 us
#   gate bridge  1593 MB/s  24321 messages/s  p50  70 us  p99  142 us
#   gate/websockify 1.3x throughput, 0.82 p99; 74 KiB per open bridge
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=${1:-$root/build/release/corvane}
bytes=${BYTES:-2147483648}
round_trips=${ROUND_TRIPS:-20000}
bridges=${BRIDGES:-100}

if [[ ${CORVANE_BENCH_NETNS:-} != 1 ]]; then
  exec env CORVANE_BENCH_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

# shellcheck source=common.sh
source "$here/common.sh"
require websockify node python3 g++

g++ -O2 -std=c++20 -pthread -o "$work/screen-peer" "$here/screen-peer.cpp"

vnc_port=5900
websockify_port=$(free_port)
gate_port=$(free_port)

"$work/screen-peer" source "$vnc_port" >"$work/source.log" 2>&1 &
pids+=($!)
wait_port "$vnc_port"

websockify "127.0.0.1:$websockify_port" "127.0.0.1:$vnc_port" >"$work/websockify.log" 2>&1 &
pids+=($!)
wait_port "$websockify_port"

# The gate, with one paired phone.
start_gate "{\"gate_port\":$gate_port}"

direct="tcp:$vnc_port"
through_websockify="ws://127.0.0.1:$websockify_port/"
through_gate="ws://127.0.0.1:$gate_port/__screen/websockify?token=$key"

measure() {  # target → "MB/s messages/s p50 p99"
  local speed latency
  speed=$("$work/screen-peer" "$1" throughput "$bytes")
  latency=$("$work/screen-peer" "$1" latency "$round_trips")
  python3 - "$speed" "$latency" <<'PY'
import json, sys
speed, latency = json.loads(sys.argv[1]), json.loads(sys.argv[2])
print(f"{speed['mb_per_s']:.0f} {speed['messages_per_s']:.0f} {latency['p50_us']:.0f} {latency['p99_us']:.0f}")
PY
}

read -r direct_mb direct_msgs direct_p50 direct_p99 < <(measure "$direct")
read -r ws_mb ws_msgs ws_p50 ws_p99 < <(measure "$through_websockify")
read -r gate_mb gate_msgs gate_p50 gate_p99 < <(measure "$through_gate")

rss_before=$(rss "$gate_pid")
coproc HOLD { node "$here/screen-client.mjs" "$through_gate" hold "$bridges"; }
held="open 0"
read -r held <&"${HOLD[0]}" || true
sleep 1
rss_held=$(rss "$gate_pid")
exec {HOLD[1]}>&-
wait "$HOLD_PID" 2>/dev/null || true

printf '%-22s %10s %12s %10s %10s\n' "screen stream" "MB/s" "messages/s" "p50 (us)" "p99 (us)"
printf '%-22s %10s %12s %10s %10s\n' "direct TCP" "$direct_mb" "$direct_msgs" "$direct_p50" "$direct_p99"
printf '%-22s %10s %12s %10s %10s\n' "websockify" "$ws_mb" "$ws_msgs" "$ws_p50" "$ws_p99"
printf '%-22s %10s %12s %10s %10s\n' "gate bridge" "$gate_mb" "$gate_msgs" "$gate_p50" "$gate_p99"
python3 - "$gate_mb" "$ws_mb" "$gate_p99" "$ws_p99" "$direct_mb" <<'PY'
import sys
gate_mb, ws_mb, gate_p99, ws_p99, direct_mb = map(float, sys.argv[1:])
print(f"gate/websockify throughput: {gate_mb / ws_mb:.1f}x (target at least 5x)")
print(f"gate/direct throughput: {gate_mb / direct_mb:.2f}, websockify/direct: {ws_mb / direct_mb:.2f}")
print(f"gate/websockify p99 round trip: {gate_p99 / ws_p99:.2f} (target at most 1)")
PY
echo "gate memory: ${rss_before} KiB idle, ${rss_held} KiB with ${held#open } bridges open," \
  "$(( (rss_held - rss_before) / ${held#open } )) KiB per bridge (target under 300)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
