#!/usr/bin/env bash
# Builds and runs every test: first the format check (scripts/check-format.sh,
# before anything is built), then the Linux suites, then each stage of
# scripts/test.d in name order (sanitizers, GUI under Xvfb, Windows under
# Wine, soak). Installs what it needs with apt-get.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/check-format.sh
scripts/deps.sh build-essential cmake libgtest-dev libgmock-dev pkg-config libgtk-3-dev xvfb xauth
# The package test's judges of the desktop entry, metainfo and icons.
scripts/deps.sh desktop-file-utils appstream librsvg2-bin imagemagick
jobs=$(nproc)
cmake --preset linux >/dev/null
cmake --build --preset linux -j"$jobs"
ctest --preset linux -j"$jobs"
for stage in scripts/test.d/*.sh; do
  [ -e "$stage" ] || continue
  echo "=== ${stage##*/}"
  bash "$stage"
done
echo "All tests passed."
