#!/usr/bin/env bash
# Runs the serial benchmark: ours (TZyvarn under smThreadSync and smNone)
# against the raw descriptor and the peers (libserialport, Boost.Asio,
# pyserial), each on its own pty pair, in one run.
#
#   bench/run.sh            the full run (a few minutes)
#   bench/run.sh --quick    tiny sizes, a smoke run of seconds
#   bench/run.sh --help     the harness's options (sizes, sample counts...)
#
# Installs what it needs, builds in build/bench (Release, -O2), prints the
# table and writes bench/results/latest.json (bench/results/quick.json for
# --quick) plus the same table as Markdown beside it. The run reports
# figures; it does not fail on them.
set -euo pipefail
cd "$(dirname "$0")/.."

for a in "$@"; do
  case "$a" in -h|--help) set -- --help ;; esac
done

scripts/deps.sh build-essential cmake pkg-config libserialport-dev libboost-dev \
  python3-serial valgrind strace
# perf only cross-checks the idle wake-ups; the run goes on without it.
scripts/deps.sh linux-perf >/dev/null 2>&1 || echo "linux-perf not installed; idle figures from /proc only"

cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DZV_BUILD_GUI=OFF -DZV_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j2 --target serial_bench_all >/dev/null

bin=build/bench/bench/serial
mkdir -p bench/results
name=latest
for a in "$@"; do [ "$a" = "--quick" ] && name=quick; done
if [ "${1:-}" = "--help" ]; then
  exec "$bin/serial_bench" --help
fi
"$bin/serial_bench" --record-command "bench/run.sh${*:+ $*}" --bindir "$bin" --json "bench/results/$name.json" \
  --markdown "bench/results/$name.md" "$@"
echo "Wrote bench/results/$name.json and bench/results/$name.md"
