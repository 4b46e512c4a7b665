// A whole parts installation with the real runtime (this machine's node and npm, laid out
// like the release and served over HTTPS through a redirect) and the real engine package
// installed by npm from the registry. npm takes minutes, longer than a unit test may run,
// so this suite runs the C++ case that the unit run skips.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { cleanupAll, run } from './lib/world.mjs';

after(cleanupAll);

const buildDir = process.env.CORVANE_BUILD_DIR ?? join(process.cwd(), 'build/dev');

test('the real runtime installs the real engine and every part is current', async () => {
  const result = await run(join(buildDir, 'tests/core_tests'), ['--gtest_filter=PartsFullInstall.*', '--gtest_brief=0'], {
    env: { ...process.env, CORVANE_FULL_INSTALL: '1' },
    timeout: 25 * 60 * 1000,
    killSignal: 'SIGKILL',
  });
  const output = result.stdout + result.stderr;
  assert.equal(result.code, 0, output);
  assert.match(output, /\[ {7}OK \] PartsFullInstall\.TheRealRuntimeInstallsTheRealEngine/, output);
  assert.doesNotMatch(output, /SKIPPED/, output);
});
