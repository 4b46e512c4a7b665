#!/usr/bin/env bash
# Runs a private systemd user manager for one test. Start it with
#   unshare -m --propagation private bash systemd-user-manager.sh
# and XDG_RUNTIME_DIR, HOME and XDG_CONFIG_HOME pointing at the test's own folders.
# systemd only runs where /run/systemd/system exists; inside the new mount namespace a
# tmpfs over /run/systemd provides it without touching the machine's own /run.
set -euo pipefail
: "${XDG_RUNTIME_DIR:?}" "${HOME:?}" "${XDG_CONFIG_HOME:?}"
if [[ ! -d /run/systemd ]]; then
  echo "this machine has no /run/systemd to cover" >&2
  exit 1
fi
if [[ $(readlink /proc/self/ns/mnt) == "$(readlink /proc/1/ns/mnt)" ]]; then
  echo "refusing to run outside a private mount namespace (use unshare -m)" >&2
  exit 1
fi
mount -t tmpfs -o mode=0755 corvane-test /run/systemd
mkdir /run/systemd/system
# Managers started side by side would otherwise share one control group and create the
# same unit groups inside it, so that one manager stopping its unit kills the other's.
# Each gets a group of its own (CORVANE_TEST_CGROUP names it; the caller removes it).
group=${CORVANE_TEST_CGROUP:-corvane-test-$$}
for root in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
  [[ -f $root/cgroup.procs ]] || continue
  # On a hybrid layout /sys/fs/cgroup only holds the hierarchies' folders.
  [[ $root == /sys/fs/cgroup && -d /sys/fs/cgroup/unified ]] && continue
  mkdir -p "$root/$group"
  echo $$ > "$root/$group/cgroup.procs"
done
exec /usr/lib/systemd/systemd --user
