# Wine environment for the Windows build's tests and programs. Source it:
#   . scripts/win/wine-env.sh [prefix-dir]
# then call zv_wine_prefix_ready before the first wine command.
#
# The prefix is private to a build directory (build/windows-i686/wineprefix
# by default) and 32-bit. It never maps a COM name to a serial port of this
# machine: Wine's mount manager, which links com1..comN to /dev/ttyS*,
# /dev/ttyUSB* and /dev/ttyACM* each time a Wine session starts, is disabled
# both by a DLL override (so not even the first boot links them) and in the
# prefix's registry (so a stray wine run in this prefix does not either).
# Drive letters c: and z: are plain links made with the prefix and need no
# mount manager. A test that wants a COM port links dosdevices/comN to a pty
# of its own.

_zv_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export WINEPREFIX="${1:-${ZV_WINEPREFIX:-$_zv_root/build/windows-i686/wineprefix}}"
export WINEARCH=win32
export WINEDEBUG="${WINEDEBUG:--all}"
# mscoree/mshtml: no Mono or Gecko install prompts; mountmgr.sys: see above.
export WINEDLLOVERRIDES="mscoree,mshtml=;mountmgr.sys=d"
unset _zv_root

# Lists dosdevices entries that lead to a serial device of this machine.
zv_wine_host_serial_links() {
  local link target
  for link in "$WINEPREFIX"/dosdevices/*; do
    [ -L "$link" ] || continue
    target="$(readlink -f "$link" 2>/dev/null || readlink "$link")"
    case "$target" in
      /dev/ttyS*|/dev/ttyUSB*|/dev/ttyACM*|/dev/ttyAMA*|/dev/console|/dev/tty|/dev/tty[0-9]*)
        echo "${link##*/} -> $target" ;;
    esac
  done
}

# Creates the prefix once (about 15 s), under a lock so parallel tests wait
# for one creation instead of racing.
zv_wine_prefix_ready() {
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.zv-ready" ]; then
      rm -rf "$WINEPREFIX"
      wineboot -i >/dev/null 2>&1 || { echo "wineboot failed" >&2; exit 1; }
      wine reg add 'HKLM\System\CurrentControlSet\Services\MountMgr' \
        /v Start /t REG_DWORD /d 4 /f >/dev/null 2>&1 || { echo "reg add failed" >&2; exit 1; }
      wineserver -w
      rm -f "$WINEPREFIX"/dosdevices/com[0-9]* "$WINEPREFIX"/dosdevices/lpt[0-9]*
      if [ -n "$(zv_wine_host_serial_links)" ]; then
        echo "Wine prefix still maps host serial ports:" >&2
        zv_wine_host_serial_links >&2
        exit 1
      fi
      touch "$WINEPREFIX/.zv-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
}

# Starts the prefix's wine server, if none runs, detached from our output and
# descriptors, kept for 30 s after its last program so a test run pays the
# start-up once. It opens the COM devices itself, and a pty it opens may
# become its controlling terminal: the hang-up at the pty's end then makes
# it print an object dump, which must not land in a test's output.
zv_wine_server_start() {
  wineserver -p30 </dev/null >/dev/null 2>&1 3>&- || true
}
