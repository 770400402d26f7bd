#!/usr/bin/env bash
# The Windows build: cross-built with mingw-w64 (32-bit), every suite run
# under Wine in a private prefix (build/windows-i686/wineprefix), the GUI
# tests under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/deps.sh cmake make g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix \
  binutils-mingw-w64-i686 mingw-w64-i686-dev googletest wine wine32 gcc-multilib \
  xvfb xauth xdotool x11-apps imagemagick socat python3 procps util-linux
jobs=2
cmake --preset windows-i686 >/dev/null
cmake --build --preset windows-i686 -j"$jobs"
# One display for the whole run; tests that need none ignore it.
xvfb-run -a -s "-screen 0 1024x768x24" ctest --preset windows-i686 -j"$jobs"
