#!/usr/bin/env bash
# Builds the terminal and opens its window (GTK 3, on the display in
# $DISPLAY). The port list holds the system's serial devices and the
# built-in loopback port "loopback", which echoes what is sent, so the
# terminal can be tried at once without hardware.
set -euo pipefail
cd "$(dirname "$0")/.."
# The display first: without one there is nothing to build for.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display to open the window on (set DISPLAY, or run: xvfb-run -a $0)" >&2
  exit 1
fi
scripts/deps.sh build-essential cmake pkg-config libgtest-dev libgmock-dev libgtk-3-dev fonts-dejavu-core
cmake --preset linux -DZV_BUILD_GUI=ON >/dev/null
cmake --build --preset linux -j"$(nproc)" --target terminal
exec build/linux/src/terminal/terminal
