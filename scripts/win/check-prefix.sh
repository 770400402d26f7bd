#!/usr/bin/env bash
# Fails when the Wine prefix could reach a serial port of this machine: a
# dosdevices link to /dev/ttyS* (or USB/ACM serial, or a console), a mount
# manager that would make such links again, or a Wine\Ports mapping to one.
#   check-prefix.sh [prefix-dir]
set -euo pipefail
. "$(dirname "$0")/wine-env.sh" "${1:-}"
zv_wine_prefix_ready
zv_wine_server_start
# Start a session, so a mount manager that still ran would have made its
# links by now.
wine cmd /c exit 0 >/dev/null 2>&1
fail=0
links="$(zv_wine_host_serial_links)"
if [ -n "$links" ]; then
  echo "dosdevices maps host serial devices:"; echo "$links"; fail=1
fi
start="$(wine reg query 'HKLM\System\CurrentControlSet\Services\MountMgr' /v Start 2>/dev/null | tr -d '\r' | awk '/Start/ {print $3}')"
if [ "$start" != "0x4" ]; then
  echo "mount manager not disabled (Start=$start)"; fail=1
fi
if wine reg query 'HKLM\Software\Wine\Ports' 2>/dev/null | tr -d '\r' | grep -Eq '/dev/(ttyS|ttyUSB|ttyACM|console)'; then
  echo "HKLM\\Software\\Wine\\Ports maps a host serial device"; fail=1
fi
ls -l "$WINEPREFIX/dosdevices"
exit $fail
