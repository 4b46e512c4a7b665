#!/usr/bin/env bash
# Puts the real engine and screen viewer that the end-to-end tests run into the test cache,
# a folder outside the clone that every run on this machine shares. Runs from two clones,
# or beside CI, may prepare it at the same time: each part is installed into a staging
# folder of its own, checked, and moved into place while the run holds the cache's lock, so
# a run that waited for the lock finds the part complete and uses it. A part whose files no
# longer match the list taken at its installation is installed again.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/world.env
source "$here/world.env"
cache=${CORVANE_TEST_CACHE:-$default_cache}
mkdir -p "$cache"
exec {lock}>>"$cache/.lock"

# The engine that a check started, and its scratch folder: a run that ends, however it
# ends, takes them with it. A check's engine runs in a session of its own, out of reach of
# a Ctrl-C meant for the run; left behind, it would run for ever.
engine=
scratch=
end_check() {
  if [[ -n $engine ]]; then
    # Not yet in a session of its own, it has nothing of its own to end with it.
    kill -- "-$engine" 2>/dev/null || kill "$engine" 2>/dev/null || true
    wait "$engine" 2>/dev/null || true
    engine=
  fi
  if [[ -n $scratch ]]; then
    rm -rf "$scratch"
    scratch=
  fi
}
trap end_check EXIT
for signal in INT TERM HUP; do
  # shellcheck disable=SC2064 # the signal's name is fixed now, for its own trap
  trap "end_check; trap - $signal EXIT; kill -$signal \$\$" "$signal"
done

# Runs a command, in place of the subshell that calls it, that ends with the run even when
# the run is killed outright and can run no trap: the kernel kills it when its parent, this
# shell, ends. The parent is checked once that is arranged, so a run killed just before
# leaves nothing running either.
ending_with_run() {
  # shellcheck disable=SC2016 # expanded by the bash it starts
  exec setpriv --pdeathsig KILL bash -c '((PPID == $1)) && exec "${@:2}"' ending-with-run "$$" "$@"
}

# Takes the cache's lock, saying once that it waits when another run holds it.
take_lock() {
  flock -n "$lock" && return
  echo "Waiting for another run preparing $cache to finish..."
  flock "$lock"
}

# The files and links of a part, with their sizes: one line each, sorted.
file_list() {
  (cd "$1" && find . \( -type f -o -type l \) ! -path './.files*' ! -path ./.complete -printf '%y %s %P\n' | LC_ALL=C sort)
}

# Answers 0 when every file of the part's list is still there with its size. Files the
# part writes as it runs are not on the list and don't count.
files_intact() {
  local folder=$1 missing
  missing=$(LC_ALL=C comm -23 "$folder/.files" <(file_list "$folder"))
  [[ -z $missing ]] && return 0
  echo "$folder is damaged: $(wc -l <<<"$missing") of its files are missing or changed, among them $(head -3 <<<"$missing" | cut -d' ' -f3- | paste -sd' ')."
  return 1
}

# Starts the engine installed in a folder on a free loopback port with a fresh home and
# database; answers 0 once it answers its status request, 1 if it ends first or keeps
# silent for ten minutes (it answers within seconds).
engine_answers() {
  local folder=$1 port answer answered=1 started=$SECONDS
  scratch=$(mktemp -d)
  mkdir "$scratch/home"
  port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })')
  # A session of its own, so that the engine and whatever it starts end together.
  (cd "$scratch" && HOME=$scratch/home HOST=127.0.0.1 SERVER_PORT=$port DATABASE_PATH=$scratch/auth.db \
    npm_config_nodedir=/usr ending_with_run setsid \
    node "$folder/node_modules/@cloudcli-ai/cloudcli/dist-server/server/modules/cli/cli.js" start \
    >"$scratch/engine.log" 2>&1) &
  engine=$!
  while kill -0 "$engine" 2>/dev/null && ((SECONDS - started < 600)); do
    if answer=$(curl -fsS "http://127.0.0.1:$port/api/auth/status" 2>/dev/null) && [[ $answer == *'"needsSetup"'* ]]; then
      answered=0
      break
    fi
    sleep 0.2
  done
  if ((answered != 0)); then
    echo "The engine in $folder ended without answering; it said:"
    tail -20 "$scratch/engine.log"
  fi
  end_check
  return $answered
}

viewer_present() {
  [[ -f $1/node_modules/@novnc/novnc/core/rfb.js ]] || {
    echo "The viewer in $1 has no core/rfb.js."
    return 1
  }
}

# prepare_part <folder> <package@version> <check>: makes sure the folder holds the package,
# checked. The whole sequence holds the cache's lock.
prepare_part() {
  take_lock
  # What the sequence starts doesn't get the lock's descriptor: bash closes it for the
  # function and keeps the shell's own copy (which holds the lock) from every child. A
  # child that outlived the run would otherwise hold the lock, and every later run would
  # wait for it for ever.
  prepare_locked "$@" {lock}>&-
  flock -u "$lock"
}

prepare_locked() {
  local folder=$1 package=$2 check=$3 staging aside
  # Staging folders of runs that were stopped midway (and the old single ".partial"
  # folder): while this run holds the lock, no other run prepares this part.
  for staging in "$folder".*; do
    if [[ -d $staging ]]; then
      echo "Removing $staging, left by a run that was stopped."
      rm -rf "$staging"
    fi
  done
  if [[ -f $folder/.complete ]]; then
    if [[ -f $folder/.files ]]; then
      if files_intact "$folder"; then
        return
      fi
    # Completed before the cache kept a file list: used if it passes the installation's
    # check, and its files as they are now are the list.
    elif "$check" "$folder"; then
      file_list "$folder" >"$folder/.files.new"
      mv "$folder/.files.new" "$folder/.files"
      return
    fi
  fi
  echo "Installing $package for the tests into $folder (once per machine)..."
  staging=$(mktemp -d "$folder.XXXXXX")
  chmod 755 "$staging"
  # better-sqlite3 builds against the local Node headers; never download them. npm ends
  # with the run, as the engine does: left behind, it would go on writing into a staging
  # folder that the next run deletes.
  if ! (cd "$staging" && npm_config_nodedir=/usr ending_with_run \
    npm install --no-audit --no-fund --loglevel=error "$package" >/dev/null); then
    rm -rf "$staging"
    echo "Couldn't install $package into $staging."
    return 1
  fi
  # Taken before the check: the engine writes files of its own as it runs.
  file_list "$staging" >"$staging/.files"
  if ! "$check" "$staging"; then
    rm -rf "$staging"
    echo "$package installed into $staging failed its check."
    return 1
  fi
  touch "$staging/.complete"
  if [[ -e $folder ]]; then
    aside=$(mktemp -u "$folder.XXXXXX")
    mv "$folder" "$aside"
    mv "$staging" "$folder"
    rm -rf "$aside"
  else
    mv "$staging" "$folder"
  fi
}

prepare_part "$cache/engine-$engine_version" "@cloudcli-ai/cloudcli@$engine_version" engine_answers
prepare_part "$cache/viewer-$viewer_version" "@novnc/novnc@$viewer_version" viewer_present
echo "The engine and the viewer are in place in $cache."
