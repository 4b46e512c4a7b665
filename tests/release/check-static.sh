#!/usr/bin/env bash
# The corvane program must be fully static: no interpreter, no needed library, and so no
# versioned glibc symbol that an older system (glibc 2.28) would lack.
set -euo pipefail
program=$1
description=$(file -b "$program")
echo "file: $description"
case "$description" in
  *"statically linked"*) ;;
  *) echo "FAIL: not statically linked"; exit 1 ;;
esac
if readelf -d "$program" 2>/dev/null | grep -q NEEDED; then
  echo "FAIL: the program needs shared libraries:"; readelf -d "$program" | grep NEEDED; exit 1
fi
if readelf -l "$program" | grep -q 'Requesting program interpreter'; then
  echo "FAIL: the program asks for a dynamic loader"; exit 1
fi
# It must run: the version line is its smallest complete answer.
"$program" --version
echo "1 passed, 0 failed"
