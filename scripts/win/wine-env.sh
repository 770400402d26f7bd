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
# The prefix of the 64-bit test build (build/windows-x86_64) is a 64-bit
# one, run by the 64-bit loader; every other prefix is 32-bit. Debian's
# wine, wine-stable and wineboot start the 32-bit loader whenever wine32 is
# installed, also on a kernel that runs no 32-bit code, so for a 64-bit
# prefix a shim folder first on PATH points them at the 64-bit one.
case "$(basename "$(dirname "$WINEPREFIX")")" in
  windows-x86_64)
    export WINEARCH=win64
    _zv_shim="$(dirname "$WINEPREFIX")/wine64-shim"
    if [ ! -x "$_zv_shim/wine" ]; then
      mkdir -p "$_zv_shim"
      printf '#!/bin/sh\nexport WINELOADER=/usr/lib/wine/wine64\nexec /usr/lib/wine/wine64 "$@"\n' \
        >"$_zv_shim/wine.tmp"
      chmod +x "$_zv_shim/wine.tmp"
      cp -f "$_zv_shim/wine.tmp" "$_zv_shim/wine-stable"
      mv -f "$_zv_shim/wine.tmp" "$_zv_shim/wine"
    fi
    case ":$PATH:" in *":$_zv_shim:"*) ;; *) export PATH="$_zv_shim:$PATH" ;; esac
    unset _zv_shim
    ;;
  *) export WINEARCH=win32 ;;
esac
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
# for one creation instead of racing. With ZV_WINE_DPI set, the prefix's
# screen is at that DPI (LogPixels, which Wine reads when a process starts);
# a prefix made for another DPI is made again, so give each DPI a prefix of
# its own. Other prefixes keep Wine's 96.
zv_wine_prefix_ready() {
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    want_dpi="${ZV_WINE_DPI:-}"
    have_dpi="$(cat "$WINEPREFIX/.zv-dpi" 2>/dev/null || echo 96)"
    if [ ! -f "$WINEPREFIX/.zv-ready" ] || { [ -n "$want_dpi" ] && [ "$want_dpi" != "$have_dpi" ]; }; then
      rm -rf "$WINEPREFIX"
      wineboot -i >/dev/null 2>&1 || { echo "wineboot failed" >&2; exit 1; }
      wine reg add 'HKLM\System\CurrentControlSet\Services\MountMgr' \
        /v Start /t REG_DWORD /d 4 /f >/dev/null 2>&1 || { echo "reg add failed" >&2; exit 1; }
      if [ -n "$want_dpi" ]; then
        # Both places Windows keeps it (Wine 8 reads either).
        for key in 'HKCU\Control Panel\Desktop' \
                   'HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts'; do
          wine reg add "$key" /v LogPixels /t REG_DWORD /d "$want_dpi" /f >/dev/null 2>&1 ||
            { echo "reg add failed" >&2; exit 1; }
        done
        echo "$want_dpi" >"$WINEPREFIX/.zv-dpi"
      fi
      # Wine has no Courier New, the memo's font, and what it falls back to
      # makes Wine 8's text shaping fault (gdi32's mark positioning) on some
      # byte sequences; Liberation Mono has Courier New's metrics, as
      # Liberation Sans has Arial's.
      for pair in "Courier New=Liberation Mono" "Arial=Liberation Sans"; do
        if fc-list "${pair#*=}" 2>/dev/null | grep -q .; then
          wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "${pair%%=*}" /t REG_SZ \
            /d "${pair#*=}" /f >/dev/null 2>&1 || { echo "reg add failed" >&2; exit 1; }
        fi
      done
      _zv_wine_fonts
      wineserver -w
      rm -f "$WINEPREFIX"/dosdevices/com[0-9]* "$WINEPREFIX"/dosdevices/lpt[0-9]*
      if [ -n "$(zv_wine_host_serial_links)" ]; then
        echo "Wine prefix still maps host serial ports:" >&2
        zv_wine_host_serial_links >&2
        exit 1
      fi
      touch "$WINEPREFIX/.zv-ready"
    elif [ ! -f "$WINEPREFIX/.zv-fonts" ] && ! _zv_wine_server_up; then
      # A prefix made before it had the desktop's fonts gets them while no
      # program of it runs (so no running test sees its fonts change).
      _zv_wine_fonts
    fi
  ) 9>"$WINEPREFIX.lock"
}

# The fonts of a Windows desktop, from Debian's fonts-wine: MS Sans Serif
# (the form's font: its text height is 13 pixels at 96 DPI, as on Windows),
# Tahoma and MS Shell Dlg (message boxes) and Marlett (the caption's
# buttons). Wine 8 as Debian builds it does not load them from
# /usr/share/wine/fonts by itself; a font in the prefix's Fonts folder it
# does.
_zv_wine_fonts() {
  local fonts="$WINEPREFIX/drive_c/windows/Fonts" font
  [ -d /usr/share/wine/fonts ] && [ -d "$fonts" ] || return 0
  for font in /usr/share/wine/fonts/*; do
    [ -e "$fonts/${font##*/}" ] || ln -s "$font" "$fonts/${font##*/}"
  done
  touch "$WINEPREFIX/.zv-fonts"
}

# Whether the prefix's wine server answers on its socket. The server's
# directory is /tmp/.wine-UID, or (Debian) the one named in the prefix's
# "wineserver" file.
_zv_wine_server_up() {
  local dir id
  dir="/tmp/.wine-$(id -u)"
  [ -f "$WINEPREFIX/wineserver" ] && dir="/tmp/$(cat "$WINEPREFIX/wineserver")"
  id="$(printf '%x-%x' "$(stat -c %d "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")"
  [ -S "$dir/server-$id/socket" ] &&
    socat -u OPEN:/dev/null "UNIX-CONNECT:$dir/server-$id/socket" 2>/dev/null
}

# Starts the prefix's wine server, if none runs, for the whole test run.
#
# A wine program started without a server starts one itself, and that
# server keeps the program's stdout and stderr: CTest then waits for the
# output to end until the test times out. Worse, a daemonised server is a
# session leader, and the wine server (not the program) opens a COM port's
# device: a pty it opens becomes its controlling terminal, and the hang-up
# when the pty's far end closes ends the server, and every program of
# every test running with it. So the server is started here, in the
# foreground mode that keeps it out of a session of its own, detached from
# our output and descriptors, and kept for 30 s after its last program.
# The same holds for the session's own processes, which the first program
# starts.
zv_wine_server_start() {
  local i
  _zv_wine_server_up && return 0
  (wineserver -f -p30 </dev/null >/dev/null 2>&1 3>&- 4>&- 9>&- &)
  # Until it answers, a program would start a server of its own.
  for i in $(seq 200); do
    if _zv_wine_server_up; then
      # The session's own processes (services, explorer...) start with the
      # first program and inherit its output: let that be this one.
      wine cmd /c exit 0 </dev/null >/dev/null 2>&1 3>&- 4>&- 9>&- || true
      return 0
    fi
    sleep 0.05
  done
  echo "wine server did not start" >&2
  return 1
}

# Modem lines for pty COM ports (tests/win32/pty_modem): builds the preload
# library once per source change, one build per ELF class (Wine's 32-bit
# programs, and whatever 64-bit helper a Wine session starts), and loads it
# into every Wine process started from this shell. Each pty that wants
# lines gets a control file in ZV_PTY_MODEM_DIR (zv_pty_modem_file).
zv_pty_modem_ready() {
  local src dir lib
  src="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tests/win32/pty_modem/pty_modem.c"
  dir="$(dirname "$WINEPREFIX")/pty-modem"
  mkdir -p "$dir"
  (
    flock 9
    for lib in lib/i386-linux-gnu:-m32 lib/x86_64-linux-gnu:-m64; do
      local out="$dir/${lib%%:*}/libzvptymodem.so"
      if [ ! -f "$out" ] || [ "$src" -nt "$out" ]; then
        mkdir -p "$(dirname "$out")"
        gcc "${lib##*:}" -shared -fPIC -O2 -Wall -Wextra -o "$out.tmp" "$src" -ldl -lpthread ||
          { echo "cannot build $out" >&2; exit 1; }
        mv -f "$out.tmp" "$out"
      fi
    done
  ) 9>"$dir.lock" || return 1
  # $LIB is left for the dynamic loader, which picks the build of its class.
  # shellcheck disable=SC2016
  export LD_PRELOAD='$LIB/libzvptymodem.so'
  LD_PRELOAD="$dir/$LD_PRELOAD"
  export ZV_PTY_MODEM_DIR="$dir/lines"
  mkdir -p "$ZV_PTY_MODEM_DIR"
}

# Creates the control file of /dev/pts/N (all lines off) and prints its path.
zv_pty_modem_file() {
  local n="${1#/dev/pts/}" file
  file="$ZV_PTY_MODEM_DIR/pts$n"
  # "ZVML", then seven zero words.
  { printf 'ZVML'; head -c 28 /dev/zero; } >"$file.tmp" && mv -f "$file.tmp" "$file"
  echo "$file"
}
