#!/usr/bin/env bash
# The removal's benchmark, run on demand (never in CI): how long the data folder's
# deletion takes for a tree the size of an installed engine (some 52,000 files in 8,000
# folders, laid out like node_modules), on two processors (taskset -c 0,1), quiet and
# beside two busy loops on the same two processors. Three peers in one run, each round in
# a new order, each on a fresh copy of one tree: the deletion of this worktree's sources,
# the deletion of another commit's (BASE), and `rm -rf`. Prints each run, then the median
# of each peer and the ratio of this worktree's to the other commit's.
#
# Usage: bench/removal.sh
# Environment: BASE (the commit to compare with, default ab3decd), ROUNDS (default 5).
# The trees are written in /tmp.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
base=${BASE:-ab3decd}
rounds=${ROUNDS:-5}
# The work folder (removed at the end) and `pids`, whose processes are stopped then.
source "$root/bench/common.sh"

for tool in g++ taskset python3 git; do
  command -v "$tool" >/dev/null || { echo "Missing $tool" >&2; exit 1; }
done

echo "Building the deletion of this worktree and of $base..."
mkdir -p "$work/base"
git -C "$root" archive "$base" src | tar -x -C "$work/base"
for peer in after:"$root/src" before:"$work/base/src"; do
  name=${peer%%:*} src=${peer#*:}
  g++ -O2 -std=c++23 -pthread -I"$src" "$root/bench/remove-tree.cpp" "$src/fsutil.cpp" "$src/bytes.cpp" \
    "$src/error.cpp" -o "$work/$name"
done

echo "Writing the tree..."
python3 - "$work/template" <<'PY'
import os, random, sys
top = sys.argv[1]
rng = random.Random(57)
files = folders = 0
modules = os.path.join(top, 'engine', 'node_modules')
package = 0
while files < 52000:
    name = f'package-{package}' if package % 5 else os.path.join(f'@scope-{package % 40}', f'package-{package}')
    root = os.path.join(modules, name)
    os.makedirs(root)
    folders += 1
    for leaf in ('package.json', 'README.md', 'LICENSE'):
        with open(os.path.join(root, leaf), 'w') as f:
            f.write('x' * rng.randint(100, 4000))
        files += 1
    for _ in range(rng.randint(1, 8)):
        depth = rng.randint(1, 4)
        folder = os.path.join(root, *[rng.choice(['lib', 'dist', 'src', 'esm', 'cjs', 'types', 'utils']) + str(rng.randint(0, 3)) for _ in range(depth)])
        if not os.path.isdir(folder):
            os.makedirs(folder)
            folders += depth
        for i in range(rng.randint(1, 12)):
            with open(os.path.join(folder, f'file-{i}.js'), 'w') as f:
                f.write('x' * rng.randint(50, 3000))
            files += 1
    package += 1
for record in ('state.json', 'secrets.json'):
    with open(os.path.join(top, record), 'w') as f:
        f.write('{}')
print(f'{files} files, about {folders} folders, {package} packages')
PY

run_peer() {  # peer -> seconds
  local tree="$work/tree"
  cp -a "$work/template" "$tree"
  sync
  local start end
  case $1 in
    rm)
      start=$(date +%s.%N)
      taskset -c 0,1 rm -rf "$tree"
      end=$(date +%s.%N)
      python3 -c "print(f'{$end - $start:.3f}')"
      ;;
    *) taskset -c 0,1 "$work/$1" "$tree" ;;
  esac
}

declare -A times
peers=(before after rm)
for condition in quiet busy; do
  if [[ $condition == busy ]]; then
    for _ in 1 2; do taskset -c 0,1 bash -c 'while :; do :; done' & pids+=($!); done
  fi
  for ((round = 0; round < rounds; round++)); do
    order=("${peers[@]:round % 3}" "${peers[@]:0:round % 3}")
    for peer in "${order[@]}"; do
      seconds=$(run_peer "$peer")
      times[$condition.$peer]+="$seconds "
      echo "$condition round $((round + 1)) $peer: $seconds s"
    done
  done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
done

median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo
printf '%-6s %10s %10s %10s %14s\n' condition "before" "after" "rm -rf" "after/before"
for condition in quiet busy; do
  b=$(median <<<"${times[$condition.before]}")
  a=$(median <<<"${times[$condition.after]}")
  r=$(median <<<"${times[$condition.rm]}")
  printf '%-9s %7ss %9ss %9ss %14s\n' "$condition" "$b" "$a" "$r" "$(python3 -c "print(f'{$a / $b:.2f}')")"
done
