#!/usr/bin/env bash
# The component, monitor, device and terminal suites under AddressSanitizer
# and UndefinedBehaviorSanitizer (headless; the GTK window has its own stage).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/deps.sh build-essential cmake libgtest-dev libgmock-dev
cmake --preset linux-asan -DZV_BUILD_GUI=OFF >/dev/null
cmake --build --preset linux-asan -j"$(nproc)"
export ZV_SOAK_MIB=16  # the volume soak at a size the sanitizers can carry
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --preset linux-asan -j"$(nproc)"
