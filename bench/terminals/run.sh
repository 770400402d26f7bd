#!/usr/bin/env bash
# Runs the terminal benchmark: our terminal (the GTK program, and the
# Windows program under Wine) beside the serial terminals a user would pick
# instead (GTKTerm, PuTTY in serial mode, picocom, tio, minicom, screen and
# microcom, the last five inside an xterm), each on the slave of a pty pair
# of its own with a feeder on the master, all under one Xvfb.
#
#   bench/terminals/run.sh              the full run: 3 rounds, floods of
#                                       16 MiB (2 MiB for ours under Wine)
#                                       per shape, 90 s of steady stream
#   bench/terminals/run.sh --quick      1 round, 2 MiB floods (0.5 MiB under
#                                       Wine), 5 s of steady stream
#   --build-dir=DIR                     where to build (build/terminals-bench)
#   other arguments go to terminals_bench.py: --rounds=N, --steady=SECONDS,
#     --flood-mib=M, --wine-flood-mib=M, --terminals=ours-gtk,gtkterm,...,
#     --shapes=crlf,no-break,binary,steady, --key-interval=SECONDS, ...
#     (terminals_bench.py --help lists them)
#
# Installs what it needs from Debian's packages, builds our programs
# (Release) in the build folder: the GTK one, and the Windows one for
# 32-bit Windows where this machine runs 32-bit code, else for 64-bit
# Windows under the 64-bit Wine (scripts/win/wine-env.sh picks the Wine by
# the folder's name, windows-x86_64), with a Wine prefix of its own. Prints
# the table and writes bench/results/terminals-latest.json and .md
# (terminals-quick.* for --quick). Figures only: it fails only when it
# cannot run.
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"

build=build/terminals-bench
name=terminals-latest
args=()
wine=yes
for a in "$@"; do
  case "$a" in
    --build-dir=*) build="${a#--build-dir=}" ;;
    --terminals=*) [[ ",${a#--terminals=}," == *,ours-wine,* ]] || wine=no; args+=("$a") ;;
    --quick) name=terminals-quick; args+=("$a") ;;
    -h|--help) sed -n '2,27p' "$0"; exec python3 bench/terminals/terminals_bench.py --help ;;
    *) args+=("$a") ;;
  esac
done
build="$(mkdir -p "$build" && cd "$build" && pwd)"

scripts/deps.sh build-essential cmake pkg-config libgtk-3-dev python3 util-linux procps \
  xvfb xauth xdotool libxtst6 x11-utils xterm gtkterm putty picocom tio minicom screen microcom \
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev \
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
  mingw-w64-x86-64-dev wine wine32 wine64 gcc-multilib socat fonts-liberation2 fonts-dejavu-core
# The 32-bit Windows program where this machine runs 32-bit code.
arch=i686
/usr/lib/wine/wine --version >/dev/null 2>&1 || arch=x86_64

# Our programs, as a user builds them.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_GUI=ON -DZV_BUILD_TESTS=OFF \
  -DZV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target terminal >/dev/null
win="$build/windows-$arch"
# The Windows program and its prefix's serial-device key are built only
# when it runs (every terminal, or ours-wine named in --terminals).
if [ "$wine" = yes ]; then
  cmake -S . -B "$win" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$arch-mingw.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF -DZV_BUILD_BENCH=OFF >/dev/null
  cmake --build "$win" -j2 --target terminal >/dev/null
  "$arch-w64-mingw32-gcc" -O2 -Wall -o "$win/serialcomm_set.exe" bench/terminals/serialcomm_set.c -ladvapi32
fi
# GTKTerm's pty shim.
gcc -shared -fPIC -O2 -Wall -o "$build/libgtktermpty.so" bench/terminals/gtkterm_pty_shim.c -ldl

commit="$(git rev-parse --short=12 HEAD 2>/dev/null || echo unknown)"
dirty="$(git status --porcelain -- src 2>/dev/null | wc -l)"
[ "$dirty" -gt 0 ] && commit="$commit (+$dirty uncommitted file(s) under src/)"

mkdir -p bench/results
python3 bench/terminals/terminals_bench.py \
  --gtk-terminal="$build/src/terminal/terminal" \
  --wine-build="$win" --serialcomm-exe="$win/serialcomm_set.exe" \
  --gtkterm-shim="$build/libgtktermpty.so" \
  --stderr-log="$build/terminals-stderr.log" \
  --commit="$commit" --record-command="bench/terminals/run.sh${*:+ $*}" \
  --json="bench/results/$name.json" --markdown="bench/results/$name.md" "${args[@]}"
# Our Wine prefix's server (only ours: the prefix is this build's own).
[ "$wine" = no ] || (. scripts/win/wine-env.sh "$win/wineprefix" && wineserver -k 2>/dev/null) || true
echo "Wrote bench/results/$name.json and bench/results/$name.md"
