// The test world's systemd user manager is real: units install, start, restart and go.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startUserManager } from './lib/systemd.mjs';
import { cleanupAll, waitFor, tempDir } from './lib/world.mjs';

after(cleanupAll);

test('a private user manager runs, restarts and removes a unit', async () => {
  const mountsBefore = readFileSync('/proc/self/mounts', 'utf8');
  const sd = await startUserManager();
  const work = tempDir();
  const counter = join(work, 'starts');

  mkdirSync(sd.unitDir, { recursive: true });
  writeFileSync(
    join(sd.unitDir, 'corvane-probe.service'),
    `[Unit]\nDescription=probe\n\n[Service]\nExecStart=/bin/sh -c 'echo started >> ${counter}; exec sleep 600'\n\n[Install]\nWantedBy=default.target\n`,
  );
  assert.equal((await sd.systemctl('daemon-reload')).code, 0);
  const enabled = await sd.systemctl('enable', '--now', 'corvane-probe.service');
  assert.equal(enabled.code, 0, enabled.stderr);
  await waitFor(async () => (await sd.systemctl('is-active', '--quiet', 'corvane-probe.service')).code === 0, { what: 'the unit to run' });
  const firstPid = (await sd.systemctl('show', '-p', 'MainPID', '--value', 'corvane-probe.service')).stdout.trim();

  assert.equal((await sd.systemctl('restart', 'corvane-probe.service')).code, 0);
  await waitFor(() => readFileSync(counter, 'utf8').split('\n').filter(Boolean).length === 2, { what: 'the restart' });
  const secondPid = (await sd.systemctl('show', '-p', 'MainPID', '--value', 'corvane-probe.service')).stdout.trim();
  assert.notEqual(secondPid, firstPid);

  assert.equal((await sd.systemctl('disable', '--now', 'corvane-probe.service')).code, 0);
  rmSync(join(sd.unitDir, 'corvane-probe.service'));
  assert.equal((await sd.systemctl('daemon-reload')).code, 0);
  assert.notEqual((await sd.systemctl('is-active', '--quiet', 'corvane-probe.service')).code, 0);
  assert.match((await sd.systemctl('list-unit-files', 'corvane-probe.service')).stdout, /0 unit files listed/);

  await sd.stop();
  // The tmpfs lived in the manager's own namespace only.
  assert.equal(readFileSync('/proc/self/mounts', 'utf8'), mountsBefore);
});
