#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and gives each a
# short bounded run from its seed corpus. Longer runs:
#   FUZZ_SECONDS=600 scripts/test.d/40-fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/deps.sh clang libclang-rt-14-dev cmake libgtest-dev libgmock-dev
seconds=${FUZZ_SECONDS:-20}
build=build/fuzz
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_BUILD_FUZZ=ON -DZV_BUILD_GUI=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fsanitize=fuzzer-no-link -fno-sanitize-recover=undefined" \
  -DCMAKE_C_FLAGS="-fsanitize=address,undefined" >/dev/null
targets=()
for src in tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
for t in "${targets[@]}"; do
  work=$(mktemp -d)
  log=$build/fuzz-$t.log
  [ -d "tests/fuzz/corpus/$t" ] && cp -r "tests/fuzz/corpus/$t/." "$work/"
  echo "fuzz $t for ${seconds}s"
  # The run's status is kept, not left to errexit: a failing target still
  # gets its message, and its scratch corpus is removed. A crash's input is
  # written to $build (crash-*).
  status=0
  (cd "$build" && exec "./tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 "$work") >"$log" 2>&1 || status=$?
  tail -n 12 "$log"
  rm -rf "$work"
  if [ "$status" -ne 0 ]; then
    echo "fuzz target $t failed (exit status $status; its whole output: $log)" >&2
    exit 1
  fi
done
