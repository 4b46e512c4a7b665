#!/usr/bin/env bash
# Screen bridge benchmark, run on demand (never in CI). Relays one VNC-like stream three
# ways: directly over TCP, through websockify (the usual WebSocket bridge for the viewer)
# and through the gate's bridge with a paired phone key. Prints MB/s, messages/s and the
# p50/p99 round trip of each, the gate's ratios against websockify and against direct TCP,
# and the gate's added memory per open bridge with BRIDGES bridges open.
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
# Last run (release build, load average 1.3 on 8 cores while others' builds came and went):
#   direct TCP   5658 MB/s  86333 messages/s  p50   5 us  p99  101 us
#   websockify   1185 MB/s  18154 messages/s  p50 103 us  p99  196 us
#   gate bridge  1900 MB/s  29020 messages/s  p50  76 us  p99  153 us
#   gate/websockify 1.60 throughput, 0.78 p99; gate/direct 0.34 throughput, 1.51 p99;
#   74 KiB per open bridge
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
python3 - "$gate_mb" "$ws_mb" "$direct_mb" "$gate_p99" "$ws_p99" "$direct_p99" <<'PY'
import sys
gate_mb, ws_mb, direct_mb, gate_p99, ws_p99, direct_p99 = map(float, sys.argv[1:])
print(f"gate/websockify throughput: {gate_mb / ws_mb:.2f}")
print(f"gate/direct throughput: {gate_mb / direct_mb:.2f}, websockify/direct: {ws_mb / direct_mb:.2f}")
print(f"gate/websockify p99 round trip: {gate_p99 / ws_p99:.2f} (target at most 1)")
print(f"gate/direct p99 round trip: {gate_p99 / direct_p99:.2f}, websockify/direct: {ws_p99 / direct_p99:.2f}")
PY
echo "gate memory: ${rss_before} KiB idle, ${rss_held} KiB with ${held#open } bridges open," \
  "$(( (rss_held - rss_before) / ${held#open } )) KiB per bridge (target under 300)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
