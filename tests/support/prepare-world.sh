#!/usr/bin/env bash
# Puts the real third-party parts that the end-to-end tests run in place: the engine and
# the screen viewer from the npm registry in the test cache outside the clone (once per
# machine), and the suites' own node packages (the browser driver, a WebSocket client).
set -euo pipefail
cd "$(dirname "$0")/../.."

bash tests/support/prepare-cache.sh
if [[ -f tests/e2e/package.json ]]; then
  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
echo "Test world is in place."
