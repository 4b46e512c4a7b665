// A real systemd user manager for one test, in a mount namespace of its own (a tmpfs over
// /run/systemd there provides the /run/systemd/system that systemd requires), with a
// private XDG_RUNTIME_DIR, HOME and XDG_CONFIG_HOME. The machine's own /run is untouched.
import { mkdirSync, chmodSync, readdirSync, rmdirSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { start, run, waitFor, onCleanup, tempDir, sourceDir } from './world.mjs';

// Removes an emptied control group and the groups the manager made inside it.
function removeGroup(group) {
  if (!existsSync(group)) return;
  try {
    for (const entry of readdirSync(group, { withFileTypes: true })) {
      if (entry.isDirectory()) removeGroup(join(group, entry.name));
    }
    rmdirSync(group);
  } catch {}
}

// `env` holds extra variables for the manager, and so for every unit it runs.
export async function startUserManager({ env = {} } = {}) {
  const root = tempDir('corvane-systemd-');
  const runtimeDir = join(root, 'run');
  const home = join(root, 'home');
  const configHome = join(home, '.config');
  mkdirSync(runtimeDir, { recursive: true });
  chmodSync(runtimeDir, 0o700);
  mkdirSync(configHome, { recursive: true });

  const cgroup = `corvane-test-${process.pid}-${Math.random().toString(16).slice(2, 10)}`;
  const managerEnv = {
    CORVANE_TEST_CGROUP: cgroup,
    PATH: process.env.PATH,
    LANG: 'C.UTF-8',
    ...env,
    XDG_RUNTIME_DIR: runtimeDir,
    HOME: home,
    XDG_CONFIG_HOME: configHome,
  };
  const manager = start('unshare', ['-m', '--propagation', 'private', 'bash', join(sourceDir, 'tests/support/systemd-user-manager.sh')], {
    env: managerEnv,
  });

  // What a test passes to systemctl (and to corvane) to reach this manager.
  const clientEnv = {
    ...process.env,
    XDG_RUNTIME_DIR: runtimeDir,
    HOME: home,
    XDG_CONFIG_HOME: configHome,
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(runtimeDir, 'bus')}`,
  };
  const systemctl = (...args) => run('systemctl', ['--user', ...args], { env: clientEnv });

  // A loaded machine (the suites run side by side on as few as two cores) has been seen
  // taking more than 20 s to bring a fresh manager up.
  await waitFor(async () => (await systemctl('show-environment')).code === 0, {
    timeoutMs: 90000,
    what: `the systemd user manager (${manager.stderr.trim()})`,
  });

  const stop = async () => {
    // Ending the manager stops every unit it runs; the namespace goes with it.
    await manager.stop('SIGTERM');
    for (const root of ['/sys/fs/cgroup/systemd', '/sys/fs/cgroup/unified', '/sys/fs/cgroup']) {
      removeGroup(join(root, cgroup));
    }
  };
  onCleanup(stop);
  return { root, runtimeDir, home, configHome, unitDir: join(configHome, 'systemd/user'), env: clientEnv, systemctl, manager, stop };
}
