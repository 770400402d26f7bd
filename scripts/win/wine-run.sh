#!/usr/bin/env bash
# Runs a Windows program under Wine in the build's private prefix; CTest's
# emulator for the Windows build.
#   wine-run.sh [--prefix=DIR] program.exe args...
# Output lines lose the carriage return the Windows C runtime adds in text
# mode, so CTest and GoogleTest's test listing see plain lines.
set -euo pipefail
prefix=""
case "${1:-}" in
  --prefix=*) prefix="${1#--prefix=}"; shift ;;
esac
. "$(dirname "$0")/wine-env.sh" "$prefix"
zv_wine_prefix_ready
zv_wine_server_start
set +e
wine "$@" 2> >(sed -u 's/\r$//' >&2) | sed -u 's/\r$//'
rc=${PIPESTATUS[0]}
exit "$rc"
