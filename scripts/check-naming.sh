#!/usr/bin/env bash
# The naming rule of .clang-tidy (constants kCamelCase, enumerators lower_case), checked by
# clang-tidy with a broken rule as an error. Changes no file.
#
#   scripts/check-naming.sh [build folder] [file...]
#
# The build folder (default build/dev, configured and built: some sources include generated
# files) gives the compile commands. Without files it checks every source of ours that the
# build compiles, the headers they include, and the fuzz targets and benchmark peers, which
# the dev build does not compile (their commands are borrowed from their neighbours).
# Prints clang-tidy's messages and ends with status 1 when a name breaks the rule.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/dev}" && pwd)
shift $(($# > 0 ? 1 : 0))

tidy=${CLANG_TIDY:-clang-tidy-16}
[[ -f $build/compile_commands.json ]] || { echo "No compile_commands.json in $build: configure it first." >&2; exit 2; }
command -v "$tidy" >/dev/null || { echo "$tidy is missing: run scripts/install-deps.sh --test." >&2; exit 2; }

if (($#)); then
  files=("$@")
else
  # Our own translation units, not the build's generated ones (embedded pages and tables).
  # A batched build (CORVANE_UNITY) compiles our sources through the batch files it writes:
  # those are checked instead, each source then counting as an included file.
  listed=$(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json")
  mapfile -t files < <(
    { grep -E "^$root/(src|desktop|tests|bench)/" <<<"$listed" | grep -v "^$build/"
      grep -E "^$build/.*/Unity/unity_[0-9]+_cxx\.cxx$" <<<"$listed"; } | sort -u)
  if ! printf '%s\n' "${files[@]}" | grep "^$root/src/\|/corvane_core\.dir/Unity/" >/dev/null; then
    echo "$build/compile_commands.json lists none of the core's sources: nothing would be checked." >&2
    exit 2
  fi
  files+=("$root"/tests/fuzz/*.cpp "$root"/bench/*.cpp)
fi

# clang 16 knows C++23 as c++2b, and libstdc++ 12 offers std::expected only to a compiler
# that announces C++20 concepts in full (as the fuzz build does). The build's gcc-only
# warning flags mean nothing to clang.
arguments=(-p "$build" --config-file="$root/.clang-tidy" --quiet --warnings-as-errors=readability-identifier-naming
  --extra-arg=-std=c++2b --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-builtin-macro-redefined
  --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L)

# One clang-tidy per file, as many at once as there are cores; each file's messages are
# printed whole, after it ends, so that parallel runs do not interleave them.
status=0
printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$(nproc)" bash -c '
  out=$("$@" 2>&1) && exit 0
  printf "%s\n" "$out" | grep -v -E "^[0-9]+ (warning|error)s? (and [0-9]+ (warning|error)s? )?generated\.$" >&2
  exit 1' check "$tidy" "${arguments[@]}" || status=$?
if ((status)); then
  echo "A name breaks the naming rule of .clang-tidy (constants kCamelCase, enumerators lower_case), or a file did not compile under clang: see above." >&2
  exit 1
fi
echo "${#files[@]} files follow the naming rule."
