#!/usr/bin/env bash
# The GUI stage: the terminal's GTK 3 window on Xvfb. Builds in build/gui,
# runs the view tests (a real GtkWindow, the simulated device, the real
# monitor), then the smoke test that drives the real program start on the
# built-in loopback port from outside with xdotool and takes a screenshot
# (build/gui/terminal-gtk.png).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/deps.sh build-essential cmake pkg-config libgtest-dev libgtk-3-dev \
  xvfb xauth xdotool imagemagick fonts-dejavu-core
build=build/gui
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_BUILD_GUI=ON >/dev/null
cmake --build "$build" -j2 --target gtk_view_tests terminal_probe terminal
screen=(-s "-screen 0 1024x768x24")
timeout 300 xvfb-run -a "${screen[@]}" "$build/tests/gui/gtk_view_tests"
timeout 300 xvfb-run -a "${screen[@]}" tests/gui/smoke.sh "$build/tests/gui/terminal_probe" "$build/terminal-gtk.png"
