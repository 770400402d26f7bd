#!/usr/bin/env bash
# The GUI stage: the terminal's GTK 3 window on Xvfb. Builds in build/gui
# (ZV_GUI_BUILD names another folder), runs the view tests (a real
# GtkWindow, the simulated device, the real monitor), the scaled-window
# tests at 96 DPI, on a HiDPI screen (GDK_SCALE=2), with the desktop's text
# scaled by 1.5 (GDK_DPI_SCALE=1.5) and both (every control at its scaled
# place, every text drawn whole), then the smoke test that drives the real
# program start on the built-in loopback port from outside with xdotool and
# takes a screenshot, at 96 DPI and at the two scales
# (build/gui/terminal-gtk.png, terminal-gtk-scale2.png,
# terminal-gtk-text150.png).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/deps.sh build-essential cmake pkg-config libgtest-dev libgtk-3-dev \
  xvfb xauth xdotool imagemagick fonts-dejavu-core
build=${ZV_GUI_BUILD:-build/gui}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_BUILD_GUI=ON >/dev/null
cmake --build "$build" -j2 --target gtk_view_tests gtk_scaled_tests terminal_probe terminal
screen=(-s "-screen 0 1024x768x24")
# Room for the window at twice the 1.5-times layout.
large=(-s "-screen 0 2560x1600x24")
timeout 300 xvfb-run -a "${screen[@]}" "$build/tests/gtk/gtk_view_tests"
for setting in "1 1" "2 1" "1 1.5" "2 1.5"; do
  read -r window_scale text_scale <<<"$setting"
  echo "--- the window at GDK_SCALE=$window_scale GDK_DPI_SCALE=$text_scale"
  GDK_SCALE=$window_scale GDK_DPI_SCALE=$text_scale \
    timeout 300 xvfb-run -a "${large[@]}" "$build/tests/gtk/gtk_scaled_tests"
done
timeout 300 xvfb-run -a "${screen[@]}" tests/gtk/smoke.sh "$build/tests/gtk/terminal_probe" "$build/terminal-gtk.png"
GDK_SCALE=2 timeout 300 xvfb-run -a "${large[@]}" \
  tests/gtk/smoke.sh "$build/tests/gtk/terminal_probe" "$build/terminal-gtk-scale2.png"
GDK_DPI_SCALE=1.5 timeout 300 xvfb-run -a "${large[@]}" \
  tests/gtk/smoke.sh "$build/tests/gtk/terminal_probe" "$build/terminal-gtk-text150.png"
