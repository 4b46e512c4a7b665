#!/usr/bin/env bash
# The outsiders' benchmark, run on demand (never in CI): attacks that connections without a
# key can make on the gate, each at RATE new connections a second asked, one case each on a
# fresh gate that runs on the cores GATE_CPUS with a busy loop on each of them (its threads
# fall behind, as on a loaded desktop) and with the descriptor limit a desktop session
# gives it (1,024, which the gate raises as far as its connection limit needs):
#   slow-headers      slowhttptest -H (a peer's own test of slow HTTP attacks: heads that
#                     never end, a field more every INTERVAL seconds) against health;
#   slow-body-pair    slowhttptest -B (bodies it promises and sends a few bytes of every
#                     INTERVAL seconds) against the pairing route;
#   slow-body-health  slowhttptest -B against health;
#   body-never-sent   kept-alive health requests that promise a body of 100 bytes and never
#                     send it (slowhttptest's slow body asks for its connection's close and
#                     closes its side once the gate has answered and ended it: against
#                     health, which is answered at once, it holds nothing);
#   refused           heads with two host fields, which the gate refuses;
#   pipelined-unread  PIPELINED kept-alive health requests in one write, whose answers are
#                     never read: each newcomer costs the gate far more than one request.
# The last three are outsiders.py's own, whose clients never read and keep their side open.
# During each, every second, health, the control API's status, a paired phone's request
# (the key of a phone paired before the attack) and a pairing with its code (asked of the
# control API, the phone's request allowed there once listed, served when the phone gets
# its key) are each written once at once after connecting and once 20 ms after; one that
# gets no answer within PROBE seconds is not served. Prints per case how many of each
# were served, the seconds slowhttptest's own probe found the service unavailable, the
# most descriptors the gate held (of its limit) and the most connections it held open
# (its sockets beyond those it had before the attack), and the gate's peak resident memory
# (VmHWM); then all of it side by side. Give two programs (before and after) to compare
# them in one run, under the same load:
#   bench/outsiders.sh <a release tree of the build before>/build/release/corvane build/release/corvane
# slowhttptest opens one connection and then looks at all of them, each time round: past
# a few thousand it opens far fewer than RATE a second (its CSV shows how many). Its own
# probe asks for the same route every PROBE seconds, and the service counts as
# unavailable from when a probe is reset, or has had no answer for PROBE seconds (a probe
# closed unanswered among them), until one is answered.
# The attackers and the probes run on the other cores. Loopback only, bounded in time: each
# case some LENGTH + 5 seconds, each program's run some CASES times that.
#
# Usage: bench/outsiders.sh [corvane-binary [other-corvane-binary]]   (default: build/release/corvane)
# Environment: CASES (default "slow-headers slow-body-pair slow-body-health body-never-sent
#              refused pipelined-unread"), CONNECTIONS (the attacker's most at once: this
#              shell's descriptor limit less 10), RATE (new connections a second, 4500),
#              LENGTH (seconds of each attack, 80), INTERVAL (seconds between a slow
#              connection's pieces, 10), PROBE (seconds a probe waits for its answer, 5),
#              PIPELINED (requests in each pipelined write, 2000), GATE_CPUS (the gate's
#              cores, as taskset takes them: "0,1"; "all" for every core, with no busy
#              loops), BUSY (busy loops on each of the gate's cores: 1; 0 for none),
#              GATE_NOFILE (the gate's soft descriptor limit at start: 1024; "same" for
#              this shell's), OUT (a folder to keep what each case's attacker wrote in:
#              slowhttptest's CSV, the flood's seconds; default: none).
# slowhttptest and the flood run with this shell's descriptor limit (65,536, or the hard
# limit when lower).
# Needs: slowhttptest, python3 (scripts/install-deps.sh --test), taskset and prlimit (util-linux).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
programs=("${@:-$root/build/release/corvane}")
cases=${CASES:-slow-headers slow-body-pair slow-body-health body-never-sent refused pipelined-unread}

bin=${programs[0]}
# shellcheck source=common.sh
source "$here/common.sh"
require slowhttptest python3 taskset prlimit
export CONNECTIONS=${CONNECTIONS:-$(($(ulimit -n) - 10))} RATE=${RATE:-4500} LENGTH=${LENGTH:-80}
export INTERVAL=${INTERVAL:-10} PROBE=${PROBE:-5} PIPELINED=${PIPELINED:-2000}
gate_cpus=${GATE_CPUS:-0,1}
gate_nofile=${GATE_NOFILE:-1024}
export BUSY=${BUSY:-1}
if [[ $gate_cpus == all ]]; then
  export BUSY=0 GATE_CPUS=""
else
  gate_launcher+=(taskset -c "$gate_cpus")
  export GATE_CPUS=$gate_cpus
fi
if [[ $gate_nofile != same ]]; then
  # A desktop session's soft limit, with its hard limit far above what the gate asks for.
  gate_launcher+=(prlimit "--nofile=$gate_nofile:$(ulimit -Hn)" --)
fi
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); descriptor limit $(ulimit -n)"
echo "each case: $CONNECTIONS connections at $RATE a second asked, $LENGTH s; probes answered within $PROBE s"
echo "the gate: cores ${GATE_CPUS:-all}, $BUSY busy loop(s) on each; descriptors at start: $gate_nofile"
number=0
for bin in "${programs[@]}"; do
  require
  number=$((number + 1))
  echo "== ($number) $bin"
  for case in $cases; do
    port=$(free_port)
    start_gate "{\"gate_port\": $port}"
    PROGRAM=$bin python3 "$here/outsiders.py" case "$case" "$port" "$gate_pid" "$control_key" \
      "$work/results" "$work/$case-$number"
    if [[ -n ${OUT:-} ]]; then
      mkdir -p "$OUT"
      cp "$work/$case-$number".{csv,out,log} "$OUT/" 2>/dev/null || true
    fi
    kill "$gate_pid"
    wait "$gate_pid" 2>/dev/null || true
    rm -rf "$work/data"
  done
done
echo
python3 "$here/outsiders.py" table "$work/results"
