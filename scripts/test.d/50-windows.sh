#!/usr/bin/env bash
# The Windows build: cross-built with mingw-w64, every suite run under Wine
# in a private prefix, the GUI tests under Xvfb.
#
# The program is the 32-bit one (windows-i686), always built. Its suites run
# under the 32-bit Wine wherever this machine's kernel runs 32-bit code.
# Some virtual machines run 64-bit user code only (an i386 program fails
# with "Exec format error"); there the same sources are built for 64-bit
# Windows (windows-x86_64) and every suite runs under the 64-bit Wine
# instead, against the same kernel32, user32 and advapi32.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/deps.sh cmake make g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix \
  binutils-mingw-w64-i686 mingw-w64-i686-dev g++-mingw-w64-x86-64-posix \
  gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev googletest \
  wine wine32 wine64 gcc-multilib xvfb xauth xdotool x11-apps imagemagick socat python3 \
  procps util-linux fonts-liberation fonts-liberation2 fonts-wine
jobs=2
cmake --preset windows-i686 >/dev/null
cmake --build --preset windows-i686 -j"$jobs"
preset=windows-i686
if ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
  echo "This machine runs no 32-bit code: the suites run on the 64-bit build under 64-bit Wine."
  preset=windows-x86_64
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
fi
# One display for the whole run; tests that need none ignore it.
xvfb-run -a -s "-screen 0 1024x768x24" ctest --preset "$preset" -j"$jobs"
