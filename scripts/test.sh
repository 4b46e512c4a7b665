#!/usr/bin/env bash
# Runs every test: the sanitizer build with the unit and end-to-end suites, the release
# build's checks of the shipped program, then each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tests/support/prepare-world.sh

bash scripts/build.sh dev
bash scripts/build.sh release
bash scripts/build.sh fuzz

status=0
ctest --preset dev || status=1
ctest --preset release -L release || status=1
ctest --preset fuzz || status=1
exit $status
