#!/usr/bin/env bash
# clang-tidy over the program's own sources (src/, and the headers they
# include from src/), with the checks of .clang-tidy; any finding fails the
# stage. The compile commands come from a configure-only Linux build in
# build/tidy (nothing is compiled: the sources are parsed by clang-tidy).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/deps.sh cmake clang-tidy-14 pkg-config libgtk-3-dev
dir=build/tidy
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DZV_BUILD_TESTS=OFF -DZV_BUILD_BENCH=OFF -DZV_BUILD_GUI=ON >/dev/null
jobs=$(nproc)
[ "$jobs" -le 2 ] || jobs=2
# The Linux build's translation units below src/; the Windows halves are not
# in it, as they do not compile here.
root=$PWD
mapfile -t files < <(python3 - "$dir/compile_commands.json" "$root/src/" <<'PY'
import json, sys
entries = json.load(open(sys.argv[1]))
print("\n".join(sorted({e["file"] for e in entries if e["file"].startswith(sys.argv[2])})))
PY
)
[ ${#files[@]} -gt 0 ] || { echo "15-tidy.sh: no source of src/ in $dir/compile_commands.json" >&2; exit 1; }
echo "clang-tidy: ${#files[@]} files of src/"
log=$dir/clang-tidy.log
if ! run-clang-tidy-14 -clang-tidy-binary clang-tidy-14 -p "$dir" -j "$jobs" -quiet \
     -header-filter="^$root/(src|include)/" "${files[@]}" >"$log" 2>&1; then
  grep -E "(warning|error):" "$log" | sort -u >&2 || cat "$log" >&2
  echo "15-tidy.sh: clang-tidy found the above (full output: $log)" >&2
  exit 1
fi
echo "clang-tidy: no findings"
