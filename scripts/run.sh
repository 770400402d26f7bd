#!/usr/bin/env bash
# Builds the terminal and opens its window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build-essential cmake libgtest-dev libgmock-dev pkg-config libgtk-3-dev
cmake --preset linux >/dev/null
cmake --build --preset linux -j"$(nproc)" --target terminal
exec build/linux/src/terminal/terminal
