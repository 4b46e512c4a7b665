// The desktop program as a person installs it: `cmake --install` into a staging folder
// (DESTDIR) gives both programs side by side, each with its link on the PATH, the launcher
// entry and the icons; the installed corvane-desktop, started under Xvfb with a fresh data
// folder, puts the command-line program that lies beside it into the data folder. The
// Debian package made by CPack holds the same tree, names the libraries it needs, points
// at the programs' own site, tells apt the space its files take and passes lintian; making
// it warns while the parts manifest carries placeholder digests.
//
// The release build is installed when it is there (scripts/test.sh builds it before the
// suites run); otherwise this suite installs the build it is run from.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, lstatSync, readFileSync, readlinkSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { assertRunning, cleanupAll, run, sourceDir, startWatched, tempDir, waitFor } from './lib/world.mjs';
import { findWindows, readText, screenshot, startDisplay, windowInfo } from './lib/display.mjs';

after(cleanupAll);

const id = 'com.velisto.corvane.desktop';
const icons = [
  ['32x32', 32],
  ['128x128', 128],
  ['128x128@2', 256],
  ['256x256', 256],
];

// A build folder that lays the programs out as shipped and has drawn the icons.
function installable(dir) {
  return ['corvane', 'corvane-desktop', 'icons/32x32.png', 'CPackConfig.cmake'].every((file) => existsSync(join(dir, file)));
}
const releaseDir = join(sourceDir, 'build/release');
const buildDir = installable(releaseDir) ? releaseDir : (process.env.CORVANE_BUILD_DIR ?? join(sourceDir, 'build/dev'));
// The site the programs build their links on: the built-in account-service address
// without its "/api".
const site = (() => {
  const [, base] = readFileSync(join(sourceDir, 'src/platform.hpp'), 'utf8').match(/kDefaultBaseAddress = "([^"]+)"/);
  return base.replace(/(\/api)+$/, '');
})();

async function installTree() {
  const stage = tempDir('corvane-install-');
  const installed = await run('cmake', ['--install', buildDir, '--prefix', '/usr'], { env: { ...process.env, DESTDIR: stage } });
  assert.equal(installed.code, 0, installed.stderr);
  return { stage, usr: join(stage, 'usr') };
}

test('the install tree holds both programs side by side, each on the PATH, a valid launcher entry and the icons', async (t) => {
  t.diagnostic(`installing ${buildDir}`);
  const { usr } = await installTree();

  for (const program of ['corvane-desktop', 'corvane']) {
    const file = join(usr, 'libexec/corvane', program);
    assert.ok(existsSync(file), `${program} installed`);
    assert.equal(lstatSync(file).mode & 0o777, 0o755, `${program} is executable`);
  }
  assert.ok(readFileSync(join(usr, 'libexec/corvane/corvane')).equals(readFileSync(join(buildDir, 'corvane'))));
  for (const program of ['corvane-desktop', 'corvane']) {
    const link = join(usr, 'bin', program);
    assert.ok(lstatSync(link).isSymbolicLink(), `bin/${program} is a link`);
    assert.equal(readlinkSync(link), `../libexec/corvane/${program}`);
  }
  assert.deepEqual(readdirSync(join(usr, 'bin')).sort(), ['corvane', 'corvane-desktop']);

  // The command every hint names is found on the PATH and is the shipped program.
  const shell = await run('sh', ['-c', 'command -v corvane && corvane --version'], {
    env: { ...process.env, PATH: `${join(usr, 'bin')}:/usr/bin:/bin` },
  });
  assert.equal(shell.code, 0, shell.stderr);
  const version = await run(join(buildDir, 'corvane'), ['--version']);
  assert.equal(shell.stdout, `${join(usr, 'bin/corvane')}\n${version.stdout}`);

  const entry = join(usr, 'share/applications', `${id}.desktop`);
  const checked = await run('desktop-file-validate', [entry]);
  assert.equal(checked.code, 0, checked.stdout + checked.stderr);
  assert.equal(checked.stdout + checked.stderr, '', 'no hints either');
  const text = readFileSync(entry, 'utf8');
  assert.match(text, /^Exec=corvane-desktop$/m);
  assert.match(text, new RegExp(`^Icon=${id.replace(/\./g, '\\.')}$`, 'm'));
  assert.match(text, /^Name=Corvane$/m);

  for (const [folder, pixels] of icons) {
    const file = join(usr, 'share/icons/hicolor', folder, 'apps', `${id}.png`);
    const seen = await run('identify', ['-format', '%w %h %[channels]', file]);
    assert.equal(seen.stdout, `${pixels} ${pixels} srgba`, `${folder}: ${seen.stderr}`);
  }
  const copyright = readFileSync(join(usr, 'share/doc/corvane-desktop/copyright'), 'utf8');
  assert.ok(copyright.split('\n').includes(`Source: ${site}`), copyright);
});

test('the installed program, started with a fresh data folder, puts corvane into it', async () => {
  const { usr } = await installTree();
  const { env } = await startDisplay();
  assert.deepEqual(readdirSync(env.CORVANE_DATA_DIR), [], 'a fresh data folder');
  const program = startWatched(join(usr, 'bin/corvane-desktop'), [], { env });

  const copy = join(env.CORVANE_DATA_DIR, 'bin/corvane');
  await waitFor(() => existsSync(copy), { timeoutMs: 60000, what: 'bin/corvane in the data folder' });
  await waitFor(() => readFileSync(copy).equals(readFileSync(join(usr, 'libexec/corvane/corvane'))), {
    what: 'the whole copy',
  });
  assert.equal(lstatSync(copy).mode & 0o111, 0o111, 'the copy can be run');
  const [window] = await waitFor(() => findWindows(env, 'Corvane Setup', { visibleOnly: true }).then((ids) => ids.length === 1 && ids), {
    timeoutMs: 60000,
    what: 'the setup window',
  });
  // The installed program serves its embedded page (the first screen, signing in).
  const area = await windowInfo(env, window);
  await waitFor(async () => /Corvane/.test(await readText(await screenshot(env, 'desktop-install-window'), area)), {
    timeoutMs: 60000,
    intervalMs: 1000,
    what: 'the setup page on screen',
  });
  assertRunning(program);
  await program.stop('SIGTERM');
});

// A copy of the tree's parts manifest with every digest pinned except those named
// ("<platform> <part>"), which keep a placeholder.
function manifestWith(placeholders) {
  const manifest = JSON.parse(readFileSync(join(sourceDir, 'src/parts.json'), 'utf8'));
  for (const [platform, parts] of Object.entries(manifest)) {
    for (const [part, download] of Object.entries(parts)) {
      if ('sha256' in download) download.sha256 = placeholders.includes(`${platform} ${part}`) ? '0'.repeat(64) : 'a1'.repeat(32);
    }
  }
  const file = join(tempDir('corvane-manifest-'), 'parts.json');
  writeFileSync(file, JSON.stringify(manifest, null, 2));
  return file;
}

// What the build and cpack say of a manifest: the warning's one line of names, or null.
const unpinnedNamed = (output) => output.replace(/\s+/g, ' ').match(/carries placeholder digests for \d+ downloads \(([^)]*)\)/)?.[1] ?? null;

test('a manifest with placeholder digests is warned of, naming each, and a pinned one is not', async () => {
  const cases = [
    { name: 'three placeholders', placeholders: ['linux-x64 node', 'linux-x64 connector', 'windows-x64 git'], named: 'linux-x64 connector, linux-x64 node, windows-x64 git' },
    { name: 'one left among pinned ones', placeholders: ['linux-arm64 node'], named: 'linux-arm64 node' },
    { name: 'every download pinned', placeholders: [], named: null },
  ];
  for (const { name, placeholders, named } of cases) {
    const script = join(tempDir('corvane-digests-'), 'check.cmake');
    writeFileSync(
      script,
      `include(${JSON.stringify(join(sourceDir, 'cmake/PartDigests.cmake'))})\n` +
        `corvane_warn_unpinned(${JSON.stringify(manifestWith(placeholders))} "The programs")\n`,
    );
    const checked = await run('cmake', ['-P', script]);
    assert.equal(checked.code, 0, `${name}: a warning, not an error\n${checked.stderr}`);
    assert.equal(unpinnedNamed(checked.stderr), named, `${name}\n${checked.stderr}`);
  }
});

test('the Debian package holds the tree, names the libraries it links and passes lintian', async (t) => {
  const out = tempDir('corvane-deb-');
  // Made with a manifest of its own, so that the warning is seen whatever the tree's says.
  const manifest = manifestWith(['linux-x64 node']);
  const made = await run(
    'cpack',
    ['-G', 'DEB', '--config', join(buildDir, 'CPackConfig.cmake'), '-B', out, '-D', `CPACK_CORVANE_PARTS_MANIFEST=${manifest}`],
    { cwd: buildDir, timeout: 600000 },
  );
  assert.equal(made.code, 0, made.stdout + made.stderr);
  assert.equal(unpinnedNamed(made.stdout + made.stderr), 'linux-x64 node', made.stdout + made.stderr);
  const [deb] = readdirSync(out).filter((file) => file.endsWith('.deb'));
  assert.equal(deb, 'corvane-desktop_0.2.0_amd64.deb');
  const file = join(out, deb);

  const field = async (name) => (await run('dpkg-deb', ['-f', file, name])).stdout.trim();
  assert.equal(await field('Package'), 'corvane-desktop');
  assert.equal(await field('Version'), '0.2.0');
  const depends = (await field('Depends')).split(/,\s*/).map((d) => d.split(' ')[0]);
  for (const library of ['libgtk-3-0', 'libwebkit2gtk-4.1-0', 'libc6']) assert.ok(depends.includes(library), `${library} in ${depends}`);
  assert.equal(await field('Recommends'), 'libayatana-appindicator3-1');
  assert.equal(await field('Homepage'), site);

  const listed = (await run('dpkg-deb', ['-c', file])).stdout;
  for (const path of [
    './usr/libexec/corvane/corvane-desktop',
    './usr/libexec/corvane/corvane',
    './usr/bin/corvane-desktop -> ../libexec/corvane/corvane-desktop',
    './usr/bin/corvane -> ../libexec/corvane/corvane',
    `./usr/share/applications/${id}.desktop`,
    ...icons.map(([folder]) => `./usr/share/icons/hicolor/${folder}/apps/${id}.png`),
  ]) {
    assert.ok(listed.split('\n').some((line) => line.endsWith(` ${path}`)), `${path} in\n${listed}`);
  }

  // The space apt announces is what the files take, counted as dpkg-gencontrol counts: a
  // regular file its size and a link the length of its path, each in KiB rounded up, and
  // every directory (the top one too) 1 KiB. A link weighed as its target would double it.
  let size = 1;
  for (const line of listed.split('\n').filter(Boolean)) {
    const [, type, bytes, path, target] = line.match(/^(\S)\S*\s+\S+\s+(\d+)\s+\S+\s+\S+\s+(.+?)(?: -> (.+))?$/);
    if (path === './') continue;
    if (type === 'd') size += 1;
    else size += Math.ceil((type === 'l' ? Buffer.byteLength(target) : Number(bytes)) / 1024);
  }
  assert.equal(Number(await field('Installed-Size')), size, listed);

  const checked = await run('lintian', ['--fail-on', 'error', '--tag-display-limit', '0', file], { timeout: 600000 });
  t.diagnostic(`lintian:\n${checked.stdout}${checked.stderr}`);
  assert.equal(checked.code, 0, checked.stdout + checked.stderr);
  assert.doesNotMatch(checked.stdout, /^E: /m);
  // No warning beyond the known ones: the programs on the PATH have no manual page, and the
  // dev build links them position-dependent on purpose (they start faster under the sanitizers).
  const known = new Set(['no-manual-page', ...(buildDir === releaseDir ? [] : ['hardening-no-pie'])]);
  const warned = checked.stdout.split('\n').filter((line) => line.startsWith('W: ')).map((line) => line.split(' ')[2]);
  assert.deepEqual(warned.filter((tag) => !known.has(tag)), [], checked.stdout);
});
