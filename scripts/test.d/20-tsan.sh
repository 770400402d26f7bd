#!/usr/bin/env bash
# The thread and message runtime, the event monitor and the component suite
# under ThreadSanitizer (build/linux-tsan, headless). Any report fails the
# stage.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/deps.sh build-essential cmake libgtest-dev libgmock-dev
cmake --preset linux-tsan >/dev/null
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
# Each suite: its folder below tests/ and its program's target. Only what
# the suites need is built.
suites=(runtime comthread zyvarn)
targets=(runtime_tests monitor_tests zyvarn_tests)
cmake --build --preset linux-tsan -j2 --target "${targets[@]}" >/dev/null
for suite in "${suites[@]}"; do
  echo "--- $suite under ThreadSanitizer"
  ctest --test-dir "build/linux-tsan/tests/$suite" --output-on-failure --timeout 600 -j2
done
