#!/usr/bin/env bash
# Runs every test: the sanitizer build with the unit and end-to-end suites, then the
# release build's checks of the shipped program.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tests/support/prepare-world.sh

bash scripts/build.sh dev
bash scripts/build.sh release

status=0
ctest --preset dev || status=1
ctest --preset release -L release || status=1
exit $status
