#!/usr/bin/env bash
# Puts the real third-party parts that the end-to-end tests run into a cache folder
# outside the clone, once per machine: the engine and the screen viewer from the npm
# registry, and the browser driver for the page tests.
set -euo pipefail
cd "$(dirname "$0")/../.."

cache=${CORVANE_TEST_CACHE:-/var/cache/corvane-tests}
# The engine version pinned in the parts manifest is not published; the tests use the
# newest published one.
engine_version=1.37.3
viewer_version=1.7.0

mkdir -p "$cache"

install_npm() {  # folder, package@version
  local folder=$1 package=$2
  if [[ -f $folder/.complete ]]; then return; fi
  echo "Installing $package for the tests into $folder (once per machine)..."
  rm -rf "$folder.partial"
  mkdir -p "$folder.partial"
  # better-sqlite3 builds against the local Node headers; never download them.
  (cd "$folder.partial" && npm_config_nodedir=/usr npm install --no-audit --no-fund --loglevel=error "$package" >/dev/null)
  touch "$folder.partial/.complete"
  rm -rf "$folder"
  mv "$folder.partial" "$folder"
}

install_npm "$cache/engine-$engine_version" "@cloudcli-ai/cloudcli@$engine_version"
install_npm "$cache/viewer-$viewer_version" "@novnc/novnc@$viewer_version"

# The end-to-end suites' own node packages (browser driver, WebSocket client).
if [[ -f tests/e2e/package.json ]]; then
  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
echo "Test world is in place in $cache."
