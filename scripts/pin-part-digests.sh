#!/usr/bin/env bash
# Records in src/parts.json the SHA-256 of the exact file at every download address of every
# platform, so that the programs built next verify what they download against it. Run it
# before every release build (it needs the internet); the manifest ships placeholder digests
# that no download matches (cmake/PartDigests.cmake says what one looks like, and the build
# warns while any is left), so an unpinned build can install nothing.
#   scripts/pin-part-digests.sh [manifest]
set -euo pipefail
cd "$(dirname "$0")/.."
manifest=${1:-src/parts.json}
node --input-type=module - "$manifest" <<'JS'
import { readFileSync, writeFileSync, renameSync } from 'node:fs';
import { createHash } from 'node:crypto';

const file = process.argv[2];
const manifest = JSON.parse(readFileSync(file, 'utf8'));
const digests = new Map(); // one download per address, shared by the platforms that name it
for (const [key, parts] of Object.entries(manifest)) {
  for (const name of ['node', 'connector', 'git']) {
    const download = parts[name];
    if (!download) continue;
    if (!digests.has(download.url)) {
      const answer = await fetch(download.url, { redirect: 'follow' });
      if (!answer.ok) throw new Error(`${download.url} answered ${answer.status}`);
      const bytes = Buffer.from(await answer.arrayBuffer());
      digests.set(download.url, createHash('sha256').update(bytes).digest('hex'));
      console.log(`${digests.get(download.url)}  ${download.url} (${bytes.length} bytes)`);
    }
    if (download.sha256 !== digests.get(download.url)) console.log(`  ${key}.${name}: ${download.sha256} -> ${digests.get(download.url)}`);
    download.sha256 = digests.get(download.url);
  }
}
writeFileSync(`${file}.tmp`, `${JSON.stringify(manifest, null, 2)}\n`);
renameSync(`${file}.tmp`, file);
JS
