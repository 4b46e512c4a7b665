#!/usr/bin/env bash
# The C and C++ sources as .clang-format describes them, with clang-format 16 (installed by
# scripts/install-deps.sh --test):
#
#   scripts/format.sh [file...]           rewrites the files in place (every source of the tree without files)
#   scripts/format.sh --check [file...]   changes nothing; names each file that differs and ends with status 1
#
# The sources are the .cpp, .hpp, .c and .h files under src/, desktop/, tests/ and bench/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
check=false
if [[ ${1:-} == --check ]]; then
  check=true
  shift
fi

format=${CLANG_FORMAT:-clang-format-16}
command -v "$format" >/dev/null || { echo "$format is missing: run scripts/install-deps.sh --test." >&2; exit 2; }
# The project's style wherever the file lies, and never a .clang-format of a folder above.
style=--style=file:$root/.clang-format

if (($#)); then
  files=("$@")
else
  cd "$root"
  mapfile -t files < <(find src desktop tests bench -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.c' -o -name '*.h' \) |
    sort)
fi

if ! $check; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" "$format" "$style" -i
  exit 0
fi

# Each file formatted to standard output and compared with itself, as many at once as
# there are cores.
differ=$(printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$(nproc)" bash -c '
  "$1" "$2" "$3" | cmp -s - "$3" || echo "$3"' check "$format" "$style" | sort)
if [[ -n $differ ]]; then
  printf '%s\n' "$differ"
  echo "$(wc -l <<<"$differ") of ${#files[@]} files differ from .clang-format: scripts/format.sh rewrites them." >&2
  exit 1
fi
echo "${#files[@]} files follow .clang-format."
