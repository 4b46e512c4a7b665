#!/usr/bin/env bash
# The naming check against a small file of right and wrong names, then against the tree:
# each wrong name is refused by name, no right one is, and the project's sources pass.
#
#   tests/layers/naming-test.sh <check script> <build folder> <file of names>
set -uo pipefail
check=$1 build=$2 names=$3
failures=()

out=$("$check" "$build" "$names" 2>&1)
code=$?
((code != 0)) || failures+=("the check let the wrong names of $names pass")
# Each case: "// refused: <name>, <why>" or "// passes: <name>, <why>" after a declaration.
while IFS=, read -r head why; do
  why=${why# }
  verdict=${head%%:*}
  name=${head#*: }
  refusal="invalid case style for [a-z ]+ '$name' \[readability-identifier-naming"
  if [[ $verdict == refused ]]; then
    grep -qE "$refusal" <<<"$out" || failures+=("$name ($why) was not refused")
  else
    grep -qE "$refusal" <<<"$out" && failures+=("$name ($why) was refused")
  fi
done < <(grep -oE '// (refused|passes): [A-Za-z_]+,.*' "$names" | sed 's|^// ||')

if ((${#failures[@]})); then
  printf 'FAIL: %s\n' "${failures[@]}"
  printf '\nThe check said about %s:\n%s\n' "$names" "$out"
  exit 1
fi

"$check" "$build" || { echo "FAIL: the project's sources break the naming rule (above)"; exit 1; }
