#!/usr/bin/env bash
# Desktop memory benchmark, run on demand (never in CI). On a private X server (Xvfb) with
# a window manager and a session bus, measures the proportional set size (PSS, from
# /proc/<pid>/smaps_rollup) summed over a program and its WebKit helper processes:
#   - a bare WebKitGTK 4.1 window (bench/bare-view.c, the engine's default settings)
#     showing the same built setup page under the same address, with a stand-in bridge
#     (bench/bare-bridge.js) so it shows the same sign-in screen: the peer;
#   - corvane-desktop with a fresh data folder, its window shown;
#   - the same program HIDDEN_WAIT seconds after its window was closed (the page stays
#     loaded, so the tray and the pairing watch can still talk to it).
# Prints each figure with its processes, the time from start to the window on screen, and
# the ratios hidden/bare and shown/bare. The peer and the program take turns, ROUNDS
# times, and the ratios are of medians: PSS shares the engine's libraries between every
# process that maps them, so nothing else of WebKit should run on the machine meanwhile.
#
# Usage: bench/desktop-memory.sh [corvane-desktop] [page folder]
#   (defaults: $CORVANE_DESKTOP_BIN, else build/release/corvane-desktop; the page folder
#    is `page` in the build folder)
# Environment: SETTLE (seconds from the window on screen to the shown figure, 10),
#              HIDDEN_WAIT (seconds from closing to the hidden figure, 45), ROUNDS (1).
# Needs: Xvfb, openbox, dbus-run-session, xdotool, wmctrl, gcc, pkg-config and the
#        WebKitGTK 4.1 headers (scripts/install-deps.sh --test).
#
# Last runs (release build, no other web processes on the machine, ROUNDS=2):
#   window shown 210-214 MiB, hidden 45 s 206-207 MiB, bare view 276-321 MiB
#   hidden/bare 0.66-0.73; start to window on screen about as long as the bare view's
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=${1:-${CORVANE_DESKTOP_BIN:-$root/build/release/corvane-desktop}}
page=${2:-$(dirname "$bin")/page}
settle=${SETTLE:-10}
hidden_wait=${HIDDEN_WAIT:-45}
rounds=${ROUNDS:-1}
title='Corvane Setup'

# shellcheck source=common.sh
source "$here/common.sh"
require Xvfb openbox dbus-run-session xdotool wmctrl gcc pkg-config python3
[[ -f ${page:-}/index.html ]] || { echo "No built page at ${page:-?}: name the page folder" >&2; exit 1; }

read -ra webkit_flags < <(pkg-config --cflags --libs webkit2gtk-4.1)
gcc -O2 -o "$work/bare-view" "$here/bare-view.c" "${webkit_flags[@]}"

# The private desktop: an X server, a session bus (kept by the `sleep` inside it) and a
# window manager, as the window suites have it.
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 1 200); do [[ -s $work/display ]] && break; sleep 0.05; done
DISPLAY=":$(head -1 "$work/display")"
export DISPLAY
export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime NO_AT_BRIDGE=1 GDK_BACKEND=x11 LANG=C.UTF-8
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export CORVANE_API=http://127.0.0.1:9/api
# The bus runs in a process group of its own, with what it starts on demand (the
# accessibility bus, which outlives it otherwise); the whole group ends with the script.
setsid dbus-run-session -- sh -c 'echo "$DBUS_SESSION_BUS_ADDRESS"; exec sleep 100000' >"$work/bus" 2>"$work/bus.log" &
bus_group=$!
trap 'kill -- "-$bus_group" 2>/dev/null || true; cleanup' EXIT
for _ in $(seq 1 200); do [[ -s $work/bus ]] && break; sleep 0.05; done
DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus")
export DBUS_SESSION_BUS_ADDRESS
openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.05; done

now_ms() { date +%s%3N; }

# wait_window TITLE → waits until a window of that title is on screen.
wait_window() {
  for _ in $(seq 1 3000); do
    xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1 && return 0
    sleep 0.02
  done
  echo "No window \"$1\" came on screen" >&2
  return 1
}

# The process and its WebKit helpers (the web and network processes it started).
family() {  # pid → pids
  local pid=$1 child
  echo "$pid"
  for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do
    case $(cat "/proc/$child/comm" 2>/dev/null) in WebKit*) family "$child" ;; esac
  done
}

# pss PID → "total name=MiB… rss=MiB": PSS in KiB over the process and its WebKit helpers,
# each one's PSS, their summed resident size, and how many web processes of others run
# meanwhile (each takes a share of the engine's pages off ours).
pss() {
  local total=0 resident=0 parts=() pid kib mine
  mine=$(family "$1")
  for pid in $mine; do
    kib=$(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + kib))
    resident=$((resident + $(awk '/^Rss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)))
    parts+=("$(cat "/proc/$pid/comm")=$((kib / 1024))")
  done
  local others
  others=$(pgrep -x WebKitWebProces | grep -cvxF "$mine" || true)
  echo "$total ${parts[*]} rss=$((resident / 1024)) others=$others"
}

stop() {  # pid
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

mib() { echo $(($1 / 1024)); }

bare_kib=() shown_kib=() hidden_kib=() bare_ms=() program_ms=() others=0
for round in $(seq 1 "$rounds"); do
  # The peer: the bare view of the same page.
  started=$(now_ms)
  "$work/bare-view" "$page" "$here/bare-bridge.js" >"$work/bare.log" 2>&1 &
  bare_pid=$!
  pids+=("$bare_pid")
  wait_window 'Bare view'
  bare_ms+=($(($(now_ms) - started)))
  sleep "$settle"
  read -r kib detail < <(pss "$bare_pid")
  bare_kib+=("$kib")
  [[ ${detail##*others=} == 0 ]] || others=1
  echo "round $round: bare view   $(mib "$kib") MiB ($detail), on screen after ${bare_ms[-1]} ms"
  stop "$bare_pid"

  # The program, with a data folder of its own each round.
  export CORVANE_DATA_DIR=$work/data-$round
  mkdir -p "$CORVANE_DATA_DIR"
  started=$(now_ms)
  "$bin" >"$work/program-$round.log" 2>&1 &
  program_pid=$!
  pids+=("$program_pid")
  wait_window "$title"
  program_ms+=($(($(now_ms) - started)))
  sleep "$settle"
  read -r kib detail < <(pss "$program_pid")
  shown_kib+=("$kib")
  [[ ${detail##*others=} == 0 ]] || others=1
  echo "round $round: shown       $(mib "$kib") MiB ($detail), on screen after ${program_ms[-1]} ms"
  wmctrl -c "$title"
  sleep "$hidden_wait"
  read -r kib detail < <(pss "$program_pid")
  hidden_kib+=("$kib")
  [[ ${detail##*others=} == 0 ]] || others=1
  echo "round $round: hidden ${hidden_wait} s $(mib "$kib") MiB ($detail)"
  stop "$program_pid"
done

python3 - "${bare_kib[*]}" "${shown_kib[*]}" "${hidden_kib[*]}" "${bare_ms[*]}" "${program_ms[*]}" "$hidden_wait" "$others" <<'PY'
import statistics, sys
bare, shown, hidden, bare_ms, program_ms = (statistics.median(map(float, arg.split())) for arg in sys.argv[1:6])
wait, others = sys.argv[6], sys.argv[7] == "1"
print(f"PSS, medians: bare view {bare / 1024:.0f} MiB, program shown {shown / 1024:.0f} MiB, "
      f"hidden {wait} s {hidden / 1024:.0f} MiB")
print(f"hidden/bare: {hidden / bare:.2f} (target at most 0.9); shown/bare: {shown / bare:.2f}")
print(f"start to window on screen: program {program_ms:.0f} ms, bare view {bare_ms:.0f} ms "
      f"({program_ms / bare_ms:.2f}x)")
if others:
    print("Other web processes ran meanwhile (others= above): they took shares of the engine's "
          "pages, so these figures are low and uneven; run again on a quiet machine.")
PY
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
