#!/usr/bin/env bash
# The format check against a small file written out of style, then against the tree: the
# file is named and refused, the same file rewritten by the script passes, and every source
# of the project follows .clang-format.
#
#   tests/layers/format-test.sh <format script> <scratch folder>
set -uo pipefail
format=$1 work=$2
failures=()

rm -rf "$work" && mkdir -p "$work"
sample=$work/sample.cpp
# Two-space indents, a brace on its own line, a line past 120 columns and unsorted includes.
cat >"$sample" <<'EOF'
#include <vector>
#include <string>

int count(const std::vector<std::string>& names)
{
  int n = 0;
  for (const auto& name : names) { if (!name.empty()) ++n; }
  return n + static_cast<int>(names.size()) * 0 + static_cast<int>(std::string("a line far too long for the house").size()) * 0;
}
EOF
original=$(cat "$sample")

out=$("$format" --check "$sample" 2>&1)
code=$?
((code == 1)) || failures+=("the check ended with status $code, not 1, on a file out of style")
grep -qxF "$sample" <<<"$out" || failures+=("the check did not name $sample:"$'\n'"$out")
[[ $(cat "$sample") == "$original" ]] || failures+=("the check changed $sample")

"$format" "$sample" || failures+=("the script could not rewrite $sample")
out=$("$format" --check "$sample" 2>&1) || failures+=("the rewritten file is still refused:"$'\n'"$out")
grep -q '^#include <string>$' <(head -1 "$sample") || failures+=("the rewritten file's includes are not sorted")
if awk 'length($0) > 120 { found = 1 } END { exit !found }' "$sample"; then
  failures+=("the rewritten file has a line past 120 columns")
fi

if ((${#failures[@]})); then
  printf 'FAIL: %s\n' "${failures[@]}"
  exit 1
fi

"$format" --check || { echo "FAIL: the project's sources above differ from .clang-format: run scripts/format.sh"; exit 1; }
