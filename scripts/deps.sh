#!/usr/bin/env bash
# Installs the Debian packages given as arguments when any is missing.
# Usage: scripts/deps.sh pkg...   (as root, or through sudo)
set -euo pipefail
missing=()
for pkg in "$@"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
for pkg in "${missing[@]}"; do
  case "$pkg" in
    *:i386|wine32) $SUDO dpkg --add-architecture i386 ;;
  esac
done
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
