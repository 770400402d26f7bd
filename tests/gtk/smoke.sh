#!/usr/bin/env bash
# The GUI smoke test: the terminal's GTK window on a real X server, driven
# from outside like a user with xdotool (XTEST key events), read back
# through the probe's state file (terminal_probe.cpp).
#   smoke.sh PROBE [SCREENSHOT.png]      (inside xvfb-run, with DISPLAY set)
# Checks: the title and the scaled client size as the X server sees them;
# picking the built-in loopback port, connecting, typing AT and Enter shows
# AT and a new line in the memo (loopback echoes; CR+LF adds the LF).
set -euo pipefail
probe=$1
shot=${2:-}
dir=$(mktemp -d)
state=$dir/state
"$probe" "$state" 2>"$dir/stderr" &
pid=$!
cleanup() { kill "$pid" 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [ -f "$state" ] && sed 's/^/  state: /' "$state" >&2
  sed 's/^/  stderr: /' "$dir/stderr" >&2
  exit 1
}
get() { sed -n "s/^$1=//p" "$state" 2>/dev/null; }
# Waits (bounded) until the shell condition holds.
wait_for() {
  for _ in $(seq 1 300); do
    if eval "$1"; then return 0; fi
    kill -0 "$pid" 2>/dev/null || fail "the probe ended early ($2)"
    sleep 0.1
  done
  fail "timed out waiting for $2"
}

wait_for '[ -s "$state" ]' "the window"
wid=""
wait_for 'wid=$(xdotool search --name "^Zyvarn Terminal$" 2>/dev/null | head -1); [ -n "$wid" ]' "the X window"
[ "$(xdotool getwindowname "$wid")" = "Zyvarn Terminal" ] || fail "title"
eval "$(xdotool getwindowgeometry --shell "$wid")"
[ "${WIDTH}x${HEIGHT}" = "$(get expected_client)" ] || fail "client size ${WIDTH}x${HEIGHT}, expected $(get expected_client) (scale $(get scale))"
echo "window $wid: ${WIDTH}x${HEIGHT} (388 x 257 scaled by $(get scale), window scale $(get window_scale)), title Zyvarn Terminal"

xdotool windowfocus --sync "$wid"
wait_for '[ "$(get focus)" = btnConnect ]' "the focus on Connect"
# The port list: pick loopback with the keyboard (Tab to the list, first
# item, then down to it).
IFS=, read -r -a ports <<<"$(get ports)"
index=-1
for i in "${!ports[@]}"; do [ "${ports[$i]}" = loopback ] && index=$i; done
[ "$index" -ge 0 ] || fail "no loopback port in the list: $(get ports)"
xdotool key --delay 50 Tab
wait_for '[ "$(get focus)" = cbPort ]' "the focus on the port list"
xdotool key --delay 50 Home
for ((i = 0; i < index; i++)); do xdotool key --delay 50 Down; done
wait_for '[ "$(get port_index)" = "$index" ]' "loopback selected"
[ "$(get port_shown)" = loopback ] || fail "the list shows $(get port_shown)"
xdotool key --delay 50 shift+Tab
wait_for '[ "$(get focus)" = btnConnect ]' "the focus back on Connect"
xdotool key --delay 50 space
wait_for '[ "$(get connected)" = 1 ] && [ "$(get focus)" = Edit1 ]' "connected"
[ "$(get zyvarn_port)" = loopback ] || fail "connected to $(get zyvarn_port)"
xdotool type --delay 50 AT
wait_for '[ "$(get edit_shown)" = AT ]' "AT in the line"
xdotool key --delay 50 Return
wait_for '[ "$(get memo_shown)" = "AT\x0D\x0A" ]' "AT and a new line in the memo"
[ "$(get memo_model)" = "AT\x0D\x0A" ] || fail "memo text $(get memo_model)"
[ "$(get edit_shown)" = "" ] || fail "the line was not emptied"
[ "$(get boxes)" = 0 ] || fail "an error box appeared"
echo "typed AT + Enter on loopback: memo shows AT CR LF"
if [ -n "$shot" ]; then
  sleep 0.3
  import -window "$wid" "$shot"
  echo "screenshot: $shot"
fi
kill -TERM "$pid"
wait "$pid" || fail "the probe exited with $?"
[ "$(get final)" = 1 ] || fail "no final state"
echo "closed cleanly"
