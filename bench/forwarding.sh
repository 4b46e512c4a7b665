#!/usr/bin/env bash
# Forwarding benchmark, run on demand (never in CI). Drives one stand-in engine three ways
# with wrk: directly, through nginx as a reverse proxy, and through the gate with a paired
# phone key; then a WebSocket echo directly and through the gate's tunnel; then the gate's
# resident memory idle and while it holds 1,000 idle keep-alive connections. Then the same
# forwarding with a fast backend (nginx serving a fixed 1 KiB answer and the engine's
# sign-in), which the slow stand-in would hide: at CONNECTIONS and at 256 connections, with
# the CPU time the gate and the nginx proxy spent per request. The fast-backend runs and
# the WebSocket echo take turns, nginx then the gate, ROUNDS times: this machine's speed
# drifts between runs, and each ratio is of medians over the same stretch of time. Given a
# second corvane program, its gate takes its turn after the first in the fast-backend runs
# and the WebSocket echo, and is compared with both (two builds of the gate in one run).
#
# Usage: bench/forwarding.sh [corvane-binary [second-corvane-binary]]
#        (default: build/release/corvane)
# Environment: DURATION (wrk seconds, 10), CONNECTIONS (wrk connections, 64), THREADS (2),
#              WS_MESSAGES (20000), IDLE (1000), ROUNDS (3).
# Needs: wrk, nginx (nginx-light), node, python3 (scripts/install-deps.sh --test).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=${1:-$root/build/release/corvane}
second=${2:-}
duration=${DURATION:-10}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
ws_messages=${WS_MESSAGES:-20000}
idle=${IDLE:-1000}
rounds=${ROUNDS:-3}

# shellcheck source=common.sh
source "$here/common.sh"
require wrk nginx node python3
[[ -z $second || -x $second ]] || { echo "No corvane program at $second" >&2; exit 1; }

backend_port=$(free_port)
nginx_port=$(free_port)
gate_port=$(free_port)

# The stand-in engine.
node "$here/backend.mjs" "$backend_port" >"$work/backend.log" 2>&1 &
pids+=($!)
wait_port "$backend_port"

# nginx as the usual reverse proxy, with kept-alive upstream connections.
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  upstream engine { server 127.0.0.1:$backend_port; keepalive 64; }
  map \$http_upgrade \$connection_upgrade { default upgrade; '' ''; }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://engine;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection \$connection_upgrade;
      proxy_buffering off;
    }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_port "$nginx_port"

# The gate, with one paired phone.
start_gate "{\"engine_port\":$backend_port,\"gate_port\":$gate_port}"

# gate_copy PROGRAM ENGINE_PORT NAME: another gate, of PROGRAM, on the first one's data with
# the engine at ENGINE_PORT; its port is left in `copy_port` and its process id in `copy_pid`.
gate_copy() {
  copy_port=$(free_port)
  cp -r "$work/data" "$work/$3"
  printf '{"engine_port":%s,"gate_port":%s}\n' "$2" "$copy_port" >"$work/$3/state.json"
  "$1" run gate "$work/$3" >"$work/$3.log" 2>&1 &
  copy_pid=$!
  pids+=($copy_pid)
  wait_port "$copy_port"
  curl -fsS -o /dev/null -H "Authorization: Bearer $key" "http://127.0.0.1:$copy_port/warm-up"
}
if [[ -n $second ]]; then
  gate_copy "$second" "$backend_port" second-data
  second_port=$copy_port
fi

# requests/s, p50 and p99 in microseconds, from wrk's --latency report.
measure() {
  local url=$1; shift
  wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "$@" "$url" >"$work/wrk.out"
  python3 - "$work/wrk.out" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
def micros(value):
    number, unit = re.match(r"([\d.]+)(us|ms|s)", value).groups()
    return float(number) * {"us": 1, "ms": 1000, "s": 1e6}[unit]
rate = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
p50 = micros(re.search(r"^\s+50%\s+(\S+)", text, re.M).group(1))
p99 = micros(re.search(r"^\s+99%\s+(\S+)", text, re.M).group(1))
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
if errors:
    sys.exit(f"{errors.group(1)} answers were not 2xx:\n{text}")
total = int(re.search(r"(\d+) requests in", text).group(1))
print(f"{rate:.0f} {p50:.0f} {p99:.0f} {total}")
PY
}

# The first forwarded request signs the gate in.
curl -fsS -o /dev/null -H "Authorization: Bearer $key" "http://127.0.0.1:$gate_port/warm-up"

read -r direct_rate direct_p50 direct_p99 _ < <(measure "http://127.0.0.1:$backend_port/api/projects")
read -r nginx_rate nginx_p50 nginx_p99 _ < <(measure "http://127.0.0.1:$nginx_port/api/projects")
read -r gate_rate gate_p50 gate_p99 _ < <(measure "http://127.0.0.1:$gate_port/api/projects" -H "Authorization: Bearer $key")

ws_direct=$(node "$here/ws-echo.mjs" "ws://127.0.0.1:$backend_port/ws" "$ws_messages")
ws_nginx=()
ws_gate=()
ws_second=()
for _ in $(seq "$rounds"); do
  ws_nginx+=("$(node "$here/ws-echo.mjs" "ws://127.0.0.1:$nginx_port/ws" "$ws_messages")")
  ws_gate+=("$(node "$here/ws-echo.mjs" "ws://127.0.0.1:$gate_port/ws?token=$key" "$ws_messages")")
  if [[ -n $second ]]; then
    ws_second+=("$(node "$here/ws-echo.mjs" "ws://127.0.0.1:$second_port/ws?token=$key" "$ws_messages")")
  fi
done

rss_idle=$(rss "$gate_pid")
coproc HOLD { python3 "$here/idle-connections.py" "$gate_port" "$idle" /__corvane/health; }
held="holding 0"
read -r held <&"${HOLD[0]}" || true
rss_held=$(rss "$gate_pid")
exec {HOLD[1]}>&-
wait "$HOLD_PID" 2>/dev/null || true

# The fast backend: nginx answering at once, so that the proxies' own cost shows.
fast_port=$(free_port)
fast_proxy_port=$(free_port)
fast_gate_port=$(free_port)
answer=$(printf '%1024s' '' | tr ' ' x)
nginx_conf() {  # folder, the server block
  mkdir -p "$1/logs"
  cat >"$1/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $1/nginx.pid;
error_log $1/logs/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 10000000;
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
  $2
}
CONF
}
nginx_conf "$work/fast" "server {
    listen 127.0.0.1:$fast_port;
    default_type application/json;
    location = /api/auth/login { return 200 '{\"token\":\"bench-engine-token\"}'; }
    location = /api/auth/register { return 200 '{\"token\":\"bench-engine-token\"}'; }
    location / { return 200 '$answer'; }
  }"
nginx_conf "$work/fastproxy" "upstream engine { server 127.0.0.1:$fast_port; keepalive 256; }
  server {
    listen 127.0.0.1:$fast_proxy_port;
    location / { proxy_pass http://engine; proxy_http_version 1.1; proxy_set_header Connection ''; proxy_buffering off; }
  }"
nginx -p "$work/fast" -c "$work/fast/nginx.conf" &
pids+=($!)
nginx -p "$work/fastproxy" -c "$work/fastproxy/nginx.conf" &
fast_proxy_pid=$!
pids+=($fast_proxy_pid)
fast_data="$work/fast-data"
cp -r "$work/data" "$fast_data"
printf '{"engine_port":%s,"gate_port":%s}\n' "$fast_port" "$fast_gate_port" >"$fast_data/state.json"
"$bin" run gate "$fast_data" >"$work/fast-gate.log" 2>&1 &
fast_gate_pid=$!
pids+=($fast_gate_pid)
wait_port "$fast_port"
wait_port "$fast_proxy_port"
wait_port "$fast_gate_port"
curl -fsS -o /dev/null -H "Authorization: Bearer $key" "http://127.0.0.1:$fast_gate_port/warm-up"
if [[ -n $second ]]; then
  gate_copy "$second" "$fast_port" fast-second-data
  fast_second_port=$copy_port
  fast_second_pid=$copy_pid
fi

# CPU time of processes (all their threads), in clock ticks.
ticks() { local total=0 pid; for pid in "$@"; do total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat"))); done; echo "$total"; }
hz=$(getconf CLK_TCK)
# rate p50 p99 and CPU microseconds per request of the named processes.
measure_cpu() {
  local processes=$1 url=$2 count=$3; shift 3
  local before after rate p50 p99 total
  before=$(ticks $processes)
  read -r rate p50 p99 total < <(connections=$count measure "$url" "$@")
  after=$(ticks $processes)
  echo "$rate $p50 $p99 $(( (after - before) * 1000000 / hz / (total > 0 ? total : 1) ))"
}
proxy_processes="$fast_proxy_pid $(pgrep -P "$fast_proxy_pid" | tr '\n' ' ')"
fast_results=()
for count in "$connections" 256; do
  for _ in $(seq "$rounds"); do
    fast_results+=("$count" "$(measure_cpu "$proxy_processes" "http://127.0.0.1:$fast_proxy_port/api/projects" "$count")")
    fast_results+=("$(measure_cpu "$fast_gate_pid" "http://127.0.0.1:$fast_gate_port/api/projects" "$count" -H "Authorization: Bearer $key")")
    if [[ -n $second ]]; then
      fast_results+=("$(measure_cpu "$fast_second_pid" "http://127.0.0.1:$fast_second_port/api/projects" "$count" -H "Authorization: Bearer $key")")
    fi
  done
done

# The contenders, in the order each round measures them.
names=nginx,gate
[[ -z $second ]] || names=nginx,gate,gate2
python3 - "$names" "${fast_results[@]}" <<'PY'
import statistics, sys
names, a = sys.argv[1].split(","), sys.argv[2:]
step = len(names) + 1
runs = {}
for i in range(0, len(a), step):
    runs.setdefault(a[i], []).append([list(map(float, x.split())) for x in a[i + 1:i + step]])
print(f"{'fast backend':<16}{'req/s':>10}{'p50 us':>10}{'p99 us':>10}{'CPU us/req':>12}   (round by round, then the median)")
def ratio(count, one, other):
    print(f"{one}/{other} at {count}: req/s {medians[one][0] / medians[other][0]:.2f}, "
          f"p50 {medians[one][1] / medians[other][1]:.2f}, p99 {medians[one][2] / medians[other][2]:.2f}, "
          f"CPU per request {medians[one][3] / max(medians[other][3], 1):.2f}")
for count, rounds in runs.items():
    medians = {}
    for side, name in enumerate(names):
        rows = [each[side] for each in rounds]
        for row in rows:
            print(f"{name + ', ' + count + ' conn':<16}{row[0]:>10.0f}{row[1]:>10.0f}{row[2]:>10.0f}{row[3]:>12.0f}")
        medians[name] = [statistics.median(column) for column in zip(*rows)]
        row = medians[name]
        print(f"{'  median':<16}{row[0]:>10.0f}{row[1]:>10.0f}{row[2]:>10.0f}{row[3]:>12.0f}")
    for name in names[1:]:
        ratio(count, name, "nginx")
    if len(names) > 2:
        ratio(count, "gate2", "gate")
PY

python3 - "$direct_rate" "$direct_p50" "$direct_p99" "$nginx_rate" "$nginx_p50" "$nginx_p99" \
  "$gate_rate" "$gate_p50" "$gate_p99" "$ws_direct" "$rss_idle" "$rss_held" "$held" "$bin" "${second:-}" \
  "$rounds" "${ws_nginx[@]}" "${ws_gate[@]}" "${ws_second[@]}" <<'PY'
import json, statistics, sys
a = sys.argv[1:]
direct, nginx, gate = (tuple(map(float, a[i:i + 3])) for i in (0, 3, 6))
wsd = json.loads(a[9])
rss_idle, rss_held, held, binary, second, half = int(a[10]), int(a[11]), a[12], a[13], a[14], int(a[15])
ws_runs = [json.loads(x) for x in a[16:]]
def median_run(runs):
    return {key: statistics.median(run[key] for run in runs) for key in ("rate", "p50", "p99")}
wsn, wsg = median_run(ws_runs[:half]), median_run(ws_runs[half:2 * half])
print(f"corvane: {binary}" + (f"; gate2: {second}" if second else ""))
print(f"{'HTTP':<10}{'req/s':>10}{'p50 us':>10}{'p99 us':>10}")
for name, (rate, p50, p99) in (("direct", direct), ("nginx", nginx), ("gate", gate)):
    print(f"{name:<10}{rate:>10.0f}{p50:>10.0f}{p99:>10.0f}")
print(f"gate/nginx: req/s {gate[0] / nginx[0]:.2f}, p50 {gate[1] / nginx[1]:.2f}, p99 {gate[2] / nginx[2]:.2f}")
print(f"{'WebSocket':<10}{'msg/s':>10}{'p50 us':>10}{'p99 us':>10}   (nginx and gate: the median of {half} rounds)")
for name, runs in (("nginx", ws_runs[:half]), ("gate", ws_runs[half:2 * half])):
    print(f"  {name} rounds: " + ", ".join(f"{run['rate']:.0f} msg/s p99 {run['p99']:.0f}" for run in runs))
for name, run in (("direct", wsd), ("nginx", wsn), ("gate", wsg)):
    print(f"{name:<10}{run['rate']:>10.0f}{run['p50']:>10.0f}{run['p99']:>10.0f}")
print(f"gate/nginx: msg/s {wsg['rate'] / wsn['rate']:.2f}, p50 {wsg['p50'] / wsn['p50']:.2f}, p99 {wsg['p99'] / wsn['p99']:.2f}")
if second:
    ws2 = ws_runs[2 * half:]
    print("  gate2 rounds: " + ", ".join(f"{run['rate']:.0f} msg/s p99 {run['p99']:.0f}" for run in ws2))
    m2 = median_run(ws2)
    for name, base in (("nginx", wsn), ("gate", wsg)):
        print(f"gate2/{name}: msg/s {m2['rate'] / base['rate']:.2f}, p50 {m2['p50'] / base['p50']:.2f}, "
              f"p99 {m2['p99'] / base['p99']:.2f}")
count = int(held.split()[-1])
if count:
    print(f"gate resident memory: idle {rss_idle / 1024:.1f} MiB, {count} idle keep-alive connections "
          f"{rss_held / 1024:.1f} MiB ({(rss_held - rss_idle) / count:.1f} KiB each)")
else:
    print(f"gate resident memory: idle {rss_idle / 1024:.1f} MiB; the idle connections could not be opened")
PY
