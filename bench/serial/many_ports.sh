#!/usr/bin/env bash
# The N-port benchmark: one process receiving from N ports at once (N = 1,
# 32, 256, 1,024), ours under smNone and smThreadSync beside a one-thread
# epoll loop, at 25.6 KB/s into every port and at a flood.
#
#   bench/serial/many_ports.sh           the full run (about ten minutes)
#   bench/serial/many_ports.sh --quick   N up to 256, one short round
#   bench/serial/many_ports.sh --help    the driver's options
#
# Builds in build/many-ports-bench (Release) unless ZV_BENCH_BUILD names another
# directory, prints the table and writes bench/results/many-ports-latest.json
# and .md (many-ports-quick.* for --quick). It reports figures; it does not
# fail on them.
set -euo pipefail
cd "$(dirname "$0")/../.."

scripts/deps.sh build-essential cmake pkg-config >/dev/null
# perf counts the system calls; without it that column stays empty.
scripts/deps.sh linux-perf >/dev/null 2>&1 || echo "linux-perf not installed; system calls not counted"

build=${ZV_BENCH_BUILD:-build/many-ports-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_BENCH=ON -DZV_BUILD_GUI=OFF >/dev/null
cmake --build "$build" -j3 --target many_ports_all >/dev/null

# The commit measured, and whether the component's sources differed from it.
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ -n "$(git status --porcelain -- src include 2>/dev/null)" ]; then
  commit="$commit with uncommitted changes in src/ or include/"
fi

mkdir -p bench/results
exec "$build/bench/serial/many_ports" --record-command "bench/serial/many_ports.sh${*:+ $*}" \
  --record-commit "$commit" --bindir "$build/bench/serial" "$@"
