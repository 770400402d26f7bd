#!/usr/bin/env bash
# Runs a Windows program under Wine with a COM port of its own: a fresh
# pseudo-terminal whose far end socat serves on a local TCP port.
#   with-pty-com.sh [--prefix=DIR] program.exe args...
# The program finds its port in ZV_TEST_COM (COM10..COM99, the first free
# one, claimed atomically so parallel runs never share one) and the far end
# in ZV_TEST_FAR_PORT (127.0.0.1). The link dosdevices/comN -> /dev/pts/M is
# removed again on exit. A pty has no modem lines of its own: the program
# runs with the pty modem library (zv_pty_modem_ready), and the far end sets
# CTS, DSR, RING and RLSD and reads DTR and RTS through the control file
# named in ZV_TEST_MODEM.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
prefix=""
case "${1:-}" in
  --prefix=*) prefix="${1#--prefix=}"; shift ;;
esac
. "$here/wine-env.sh" "$prefix"
zv_wine_prefix_ready
zv_pty_modem_ready
zv_wine_server_start

work="$(mktemp -d)"
link=""
modem=""
socat_pid=""
cleanup() {
  [ -n "$link" ] && rm -f "$link"
  [ -n "$modem" ] && rm -f "$modem"
  [ -n "$socat_pid" ] && kill "$socat_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The log exists before socat starts: its redirection happens in the
# background job, which may run after the first look at the log.
: >"$work/socat.log"
socat -d -d PTY,raw,echo=0,link="$work/pty" TCP-LISTEN:0,bind=127.0.0.1 2>>"$work/socat.log" &
socat_pid=$!
port=""
for _ in $(seq 100); do
  port="$(sed -n 's/.*listening on AF=2 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/socat.log")"
  [ -n "$port" ] && [ -L "$work/pty" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "socat did not start:" >&2; cat "$work/socat.log" >&2; exit 1; }
pts="$(readlink "$work/pty")"
case "$pts" in /dev/pts/*) ;; *) echo "unexpected pty $pts" >&2; exit 1 ;; esac
# Holding the slave open keeps socat from reading EIO (and quitting) while
# the program has its port closed, between an open and the next.
exec 3<>"$pts"
modem="$(zv_pty_modem_file "$pts")"

# A name is held by the lock on its lock file for as long as this script
# runs; a link whose lock is free was left by a run that was killed, and
# may point at a pty that now belongs to someone else: it is taken over.
for n in $(seq 10 99); do
  exec 4>"$WINEPREFIX/com$n.lock"
  if flock -n 4; then
    rm -f "$WINEPREFIX/dosdevices/com$n"
    ln -s "$pts" "$WINEPREFIX/dosdevices/com$n"
    link="$WINEPREFIX/dosdevices/com$n"
    break
  fi
  exec 4>&-
done
[ -n "$link" ] || { echo "no free COM name" >&2; exit 1; }

export ZV_TEST_COM="COM$n" ZV_TEST_FAR_PORT="$port" ZV_TEST_PTY="$pts" ZV_TEST_MODEM="$modem"
set +e
"$here/wine-run.sh" --prefix="$WINEPREFIX" "$@" 3>&- 4>&-
rc=$?
exit "$rc"
