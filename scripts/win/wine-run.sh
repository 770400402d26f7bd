#!/usr/bin/env bash
# Runs a Windows program under Wine in the build's private prefix; CTest's
# emulator for the Windows build.
#   wine-run.sh [--prefix=DIR] program.exe args...
# The program's output goes to files first and is printed when it ends:
# Wine's session processes (services, explorer...), which the program may
# start, inherit its output and outlive it, and a pipe they hold would keep
# CTest waiting for the end of the test's output. Printed lines lose the
# carriage return the Windows C runtime adds in text mode, so CTest and
# GoogleTest's test listing see plain lines.
set -euo pipefail
prefix=""
case "${1:-}" in
  --prefix=*) prefix="${1#--prefix=}"; shift ;;
esac
. "$(dirname "$0")/wine-env.sh" "$prefix"
zv_wine_prefix_ready
zv_wine_server_start
out="$(mktemp)"
err="$(mktemp)"
show() {
  sed 's/\r$//' "$out"
  sed 's/\r$//' "$err" >&2
  rm -f "$out" "$err"
}
trap 'show; exit 143' TERM INT
set +e
wine "$@" >"$out" 2>"$err" </dev/null &
pid=$!
wait "$pid"
rc=$?
set -e
trap - TERM INT
show
exit "$rc"
