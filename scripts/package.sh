#!/usr/bin/env bash
# Builds the packages, in Release, without tests:
#   zyvarn_<version>_<arch>.deb   the terminal with its menu entry, icons and
#                                 AppStream metainfo, and the component's
#                                 libraries, headers and CMake package (Linux,
#                                 GTK 3)
#   zyvarn-<version>-win32.zip    terminal.exe (32-bit Windows, mingw-w64)
# They are left in build/packages/. Installs what it needs with apt-get.
#
# Usage: scripts/package.sh [linux] [windows]      (both when none is named)
# Environment: ZV_PACKAGE_BUILD, the folder of the two builds (default
# build/package); ZV_PACKAGE_OUT, where the packages go (default
# build/packages).
set -euo pipefail
cd "$(dirname "$0")/.."
build_root=${ZV_PACKAGE_BUILD:-build/package}
out=${ZV_PACKAGE_OUT:-build/packages}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(linux windows)
jobs=$(nproc)
[ "$jobs" -le 2 ] || jobs=2
mkdir -p "$out"
# What a user installs: optimised, without the tests and the benchmarks.
common=(-DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF -DZV_BUILD_BENCH=OFF -DZV_BUILD_GUI=ON)
for target in "${targets[@]}"; do
  case "$target" in
    linux)
      scripts/deps.sh build-essential cmake pkg-config libgtk-3-dev dpkg-dev
      dir=$build_root/linux
      cmake -S . -B "$dir" "${common[@]}" >/dev/null
      cmake --build "$dir" -j"$jobs"
      [ -x "$dir/src/terminal/terminal" ] || { echo "package.sh: the terminal was not built (GTK 3 missing?)" >&2; exit 1; }
      rm -rf "$dir/cpack"
      (cd "$dir" && cpack -G DEB -B "$PWD/cpack")
      cp "$dir"/cpack/*.deb "$out"/
      ;;
    windows)
      scripts/deps.sh cmake make g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix \
        binutils-mingw-w64-i686 mingw-w64-i686-dev
      dir=$build_root/windows-i686
      cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-mingw.cmake "${common[@]}" >/dev/null
      cmake --build "$dir" -j"$jobs"
      rm -rf "$dir/cpack"
      (cd "$dir" && cpack -G ZIP -B "$PWD/cpack")
      cp "$dir"/cpack/*.zip "$out"/
      ;;
    *)
      echo "usage: $0 [linux] [windows]" >&2
      exit 2
      ;;
  esac
done
ls -l "$out"
