#!/usr/bin/env bash
# Runs the memo benchmark: the model, the GTK view (under Xvfb) and the
# Win32 view (cross-built with mingw-w64, under Wine and Xvfb), for every
# shape of text, then the flood of each view.
#
#   bench/memo/run.sh                 the full run: the model at 16 MiB and
#                                     32 MiB per shape and a memory run of
#                                     1 GiB; the views at 3 and 6 MiB, both
#                                     past the scrollback, and 256 MiB (a
#                                     change costs Wine's edit control tens
#                                     of ms, and GTK one of a long line
#                                     about 28 ms, so 32 MiB of 1 KiB
#                                     chunks, each shown, would take a
#                                     quarter of an hour a shape); 30 s of
#                                     flood and 30 s of a steady 25.6 KB/s
#                                     per shape and view
#   bench/memo/run.sh --quick         tiny sizes and 2 s floods, a smoke run
#   bench/memo/run.sh --only=linux    one half (linux or windows)
#   other arguments go to memo_bench (--shapes=..., --flood=SECONDS,
#                                     --per-mib, ...)
#
# Installs what it needs, builds in build/memo-bench/linux (Release) and
# build/memo-bench/windows-<arch>, prints both outputs and keeps them in
# build/memo-bench/results-<full|quick>[-<half>].txt. The Windows build is the
# 32-bit one where this machine runs 32-bit code, else the 64-bit one under
# the 64-bit Wine (scripts/win/wine-env.sh picks the Wine by the folder's
# name). Each shape of the Win32 half runs in a process of its own, so a
# crash in one (Wine's text shaping has faulted on some binary input) is
# reported and the others still run. Figures only: it fails only when a
# part did not keep the exact text or did not run.
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"

only=""
mode=full
args=()
for a in "$@"; do
  case "$a" in
    --only=*) only="${a#--only=}" ;;
    --quick) mode=quick; args+=("$a") ;;
    -h|--help) sed -n '2,25p' "$0"; exit 0 ;;
    *) args+=("$a") ;;
  esac
done
shapes="no-break long-lines cr lf crlf binary"
viewsizes=(--small=3145728 --large=6291456 --memory=268435456)
for a in "${args[@]}"; do
  case "$a" in
    --shapes=*) shapes="$(echo "${a#--shapes=}" | tr ',' ' ')" ;;
    --small=*|--large=*|--memory=*|--quick) viewsizes=() ;;
  esac
done

out="build/memo-bench/results-$mode${only:+-$only}.txt"
mkdir -p build/memo-bench
: >"$out"
status=0
xvfb=(xvfb-run -a -s "-screen 0 1024x768x24")

if [ -z "$only" ] || [ "$only" = linux ]; then
  scripts/deps.sh build-essential cmake pkg-config libgtk-3-dev libgtest-dev xvfb xauth
  lin=build/memo-bench/linux
  cmake -S . -B "$lin" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$lin" -j2 --target memo_bench >/dev/null
  echo "## Linux: model and GTK view (xvfb-run), $(date -u '+%Y-%m-%d %H:%M UTC')" | tee -a "$out"
  "${xvfb[@]}" "$lin/bench/memo/memo_bench" --parts=model "${args[@]}" 2>&1 | tee -a "$out" ||
    status=1
  "${xvfb[@]}" "$lin/bench/memo/memo_bench" --parts=gtk "${viewsizes[@]}" "${args[@]}" 2>&1 |
    grep --line-buffered -v '^# memo benchmark' | tee -a "$out" || status=1
fi

if [ -z "$only" ] || [ "$only" = windows ]; then
  scripts/deps.sh cmake make g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 \
    mingw-w64-i686-dev g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
    mingw-w64-x86-64-dev googletest wine wine64 xvfb xauth socat fonts-liberation2
  arch=i686
  /usr/lib/wine/wine --version >/dev/null 2>&1 || arch=x86_64
  win="build/memo-bench/windows-$arch"
  cmake -S . -B "$win" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$arch-mingw.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CROSSCOMPILING_EMULATOR=$root/scripts/win/wine-run.sh;--prefix=$root/$win/wineprefix" \
    -DCMAKE_PROJECT_zyvarn_INCLUDE="$root/bench/memo/windows-bench.cmake" >/dev/null
  cmake --build "$win" -j2 --target memo_bench >/dev/null
  # A crash reports its backtrace on the output instead of waiting for a
  # click on Wine's crash dialog, which nobody sees under Xvfb.
  (
    . scripts/win/wine-env.sh "$root/$win/wineprefix"
    zv_wine_prefix_ready
    zv_wine_server_start
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
    # The session this started has no display, and a program started while
    # it lasts could make no window (error 1400): end it, so that each
    # shape's run starts one on its own Xvfb.
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
  )
  echo "## Windows ($arch): Win32 view under Wine (xvfb-run), $(date -u '+%Y-%m-%d %H:%M UTC')" | tee -a "$out"
  for shape in $shapes; do
    if ! "${xvfb[@]}" scripts/win/wine-run.sh --prefix="$root/$win/wineprefix" "$root/$win/memo_bench.exe" \
      --parts=win32 "${viewsizes[@]}" "${args[@]}" --shapes="$shape" 2>&1 | grep --line-buffered -v '^# memo benchmark' | tee -a "$out"; then
      echo "# win32 $shape: the run ended with a failure (see above)" | tee -a "$out"
      status=1
    fi
  done
fi

echo "Wrote $out"
exit "$status"
