#!/usr/bin/env bash
# The thread and message runtime, the event monitor and the component suite
# under ThreadSanitizer (build/linux-tsan, headless). Any report fails the
# stage.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/deps.sh build-essential cmake make libgtest-dev libgmock-dev
cmake --preset linux-tsan >/dev/null
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
suites=(runtime monitor zyvarn)
for suite in "${suites[@]}"; do
  [ -f "tests/$suite/CMakeLists.txt" ] || continue
  # Each tests/ folder has its own Makefile: build only what its suite needs.
  make -C "build/linux-tsan/tests/$suite" -j2 --no-print-directory >/dev/null
done
for suite in "${suites[@]}"; do
  [ -d "build/linux-tsan/tests/$suite" ] || continue
  echo "--- $suite under ThreadSanitizer"
  ctest --test-dir "build/linux-tsan/tests/$suite" --output-on-failure --timeout 600 -j2
done
