#!/usr/bin/env bash
# Runs a GUI probe (tests/win32/gui_probe.cpp, gui_connected_probe.cpp,
# gui_dpi_probe.cpp) against terminal.exe under Wine, on an Xvfb display of
# its own when none is given, and turns its screenshots into PNG files.
#   gui-smoke.sh [--own-display] [--with-port] [--dpi=N] prefix-dir probe.exe terminal.exe screenshot-prefix [arg...]
# With --own-display the probe gets an Xvfb display of its own even when
# one is given, so that no other test's windows can cover what it reads
# off the screen (its pixels and screenshots) while tests run in parallel.
# With --with-port the probe runs through with-pty-com.sh: a COM port that
# is a pty, with its far end and modem lines. With --dpi=N the prefix's
# screen is at N DPI (set when the prefix is made: give each DPI a prefix
# of its own). Further arguments go to the probe, a Unix path as its Windows
# name.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ "${1:-}" = "--own-display" ]; then
  shift
  # Xvfb picks a free display number itself and tells it (-displayfd), so
  # parallel runs never race for one.
  fifo="$(mktemp -u)"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  xvfb=$!
  read -r -t 30 number <"$fifo" || { rm -f "$fifo"; kill "$xvfb" 2>/dev/null; echo "Xvfb did not start" >&2; exit 1; }
  rm -f "$fifo"
  set +e
  DISPLAY=":$number" bash "$0" "$@"
  rc=$?
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
  exit "$rc"
fi
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "$@"
fi
launcher="$here/wine-run.sh"
while :; do
  case "${1:-}" in
    --with-port) launcher="$here/with-pty-com.sh"; shift ;;
    --dpi=*) export ZV_WINE_DPI="${1#--dpi=}"; shift ;;
    *) break ;;
  esac
done
prefix="$1" probe="$2" terminal="$3" shots="$4"
shift 4
mkdir -p "$(dirname "$shots")"
rm -f "$shots"-*.bmp "$shots"-*.png "$shots"-probe.log
. "$here/wine-env.sh" "$prefix"
zv_wine_prefix_ready
zv_wine_server_start
win_terminal="$(winepath -w "$terminal" 2>/dev/null | tr -d '\r')"
win_shots="$(winepath -w "$shots" 2>/dev/null | tr -d '\r')"
extra=()
for arg in "$@"; do
  case "$arg" in
    /*) extra+=("$(winepath -w "$arg" 2>/dev/null | tr -d '\r')") ;;
    *) extra+=("$arg") ;;
  esac
done
set +e
# A Wine desktop of its own: Wine draws the frames there (Xvfb has no
# window manager), so the screenshots show the caption and borders.
"$launcher" --prefix="$prefix" explorer /desktop=zvprobe,1024x768 \
  "$(winepath -w "$probe" 2>/dev/null | tr -d '\r')" "$win_terminal" "$win_shots" ${extra[@]+"${extra[@]}"}
set -e
# The probe's verdict is its log's last line.
log="$shots-probe.log"
cat "$log" 2>/dev/null || echo "no probe log: the probe did not run"
rc=1
[ -f "$log" ] && [ "$(tail -n 1 "$log" | tr -d '\r')" = "0 check(s) failed" ] && rc=0
for bmp in "$shots"-*.bmp; do
  [ -e "$bmp" ] || continue
  if command -v convert >/dev/null; then convert "$bmp" "${bmp%.bmp}.png" && rm -f "$bmp"; fi
done
ls -l "$(dirname "$shots")"
exit "$rc"
