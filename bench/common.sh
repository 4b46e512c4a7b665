# What the benchmarks share; sourced by bench/*.sh after they set `bin`.
# Gives: a work folder removed at exit with every process in `pids` stopped, free_port,
# wait_port, rss, and start_gate, which runs the gate with one paired phone.

require() {  # tools...
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "Missing $tool: run scripts/install-deps.sh --test" >&2; exit 1; }
  done
  [[ -x $bin ]] || { echo "No corvane program at $bin: build it (cmake --preset release && cmake --build build/release) or name it" >&2; exit 1; }
  ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
}

work=$(mktemp -d /tmp/corvane-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "Nothing answered on port $1" >&2
  return 1
}

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# start_gate STATE_JSON: the gate with that state.json and one paired phone, whose key is
# left in `key`; the control API's key in `control_key`; the gate's process id in `gate_pid`.
# A bench that sets `gate_launcher` (a command and its words, such as taskset or prlimit
# ending in --) runs the gate through it.
gate_launcher=()
start_gate() {
  local data="$work/data" gate_port
  mkdir -p "$data"
  key="cvn_benchmark-key-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  local digest
  digest=$(printf '%s' "$key" | sha256sum | cut -d' ' -f1)
  printf '%s\n' "$1" >"$data/state.json"
  gate_port=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["gate_port"])' "$1")
  control_key=bench-control
  printf '{"control-key":"%s","engine-password":"bench"}' "$control_key" >"$data/secrets.json"
  chmod 600 "$data/secrets.json"
  printf '{"keep_awake":false,"paused":false,"signed_out":false}\n' >"$data/gate.json"
  printf '[{"added_at":1,"id":"00000000000000be","key_sha256":"%s","name":"bench"}]\n' "$digest" >"$data/phones.json"
  "${gate_launcher[@]}" "$bin" run gate "$data" >"$work/gate.log" 2>&1 &
  gate_pid=$!
  pids+=($gate_pid)
  wait_port "$gate_port"
}
