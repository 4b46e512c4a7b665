#!/usr/bin/env bash
# Configures and builds one preset (release by default): scripts/build.sh [dev|tsan|release|fuzz]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
