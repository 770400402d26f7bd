#!/usr/bin/env bash
# The format check: every C and C++ source of the tree (*.c, *.cpp, *.h;
# not the stored form, *.form) as .clang-format has it. Any change
# clang-format would make fails the check, with the place of each. The
# first stage of scripts/test.sh, before anything is built; run it alone
# before a commit:
#   scripts/check-format.sh
# and fix what it names with clang-format-14 -i <file>.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh clang-format-14
# The files git knows of, and new ones it does not ignore; without git,
# every source outside the build folders.
files=()
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  while IFS= read -r -d '' file; do
    [ -f "$file" ] && files+=("$file")
  done < <(git ls-files -z --cached --others --exclude-standard -- '*.c' '*.cpp' '*.h')
else
  while IFS= read -r -d '' file; do files+=("$file"); done < <(
    find . \( -path ./build -o -path './build-*' -o -path ./.git \) -prune -o \
      -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print0)
fi
[ ${#files[@]} -gt 0 ] || { echo "check-format.sh: no C or C++ source found" >&2; exit 1; }
if ! clang-format-14 --dry-run --Werror "${files[@]}"; then
  echo "check-format.sh: the places above are not as .clang-format has them;" \
    "fix with: clang-format-14 -i <file>" >&2
  exit 1
fi
echo "clang-format: ${#files[@]} files, no change"
