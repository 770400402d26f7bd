#!/usr/bin/env bash
# The real-UART stage: the component on the Linux kernel's own 8250 driver.
# A QEMU guest (TCG; a Debian cloud kernel, whose 8250 driver is built in)
# boots a small initramfs whose init runs the component's real-UART suite
# (tests/uart, linked statically); scripts/uart/far_end.py plays the far end
# of the guest's UARTs from the host: data, modem lines (a pty with the pty
# modem library preloaded into QEMU), breaks (a telnet socket), and answers
# the suite's requests on a control UART. Builds in build/uart; the kernel
# download is kept in build/uart/kernel.
#
# Alone: bash scripts/test.d/25-uart.sh
#   ZV_UART_FILTER=InputLines.*   runs only the tests the gtest filter names
#   ZV_UART_VERBOSE=1             prints every request of the control channel
#   ZV_UART_SLOW=1                also runs the slow tests (the receive queue
#                                 overflowing), with a longer limit
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/deps.sh build-essential cmake libgtest-dev qemu-system-x86 busybox-static cpio \
  python3 >/dev/null
build=build/uart

# The kernel: the cloud flavour's current image, only its vmlinuz.
kernel=$build/kernel/vmlinuz
if [ ! -s "$kernel" ]; then
  mkdir -p "$build/kernel"
  image_of() { apt-cache depends linux-image-cloud-amd64 2>/dev/null |
    awk '/Depends: linux-image-[0-9]/ { print $2; exit }'; }
  pkg=$(image_of)
  if [ -z "$pkg" ]; then
    apt-get update -qq
    pkg=$(image_of)
  fi
  [ -n "$pkg" ] || { echo "25-uart: no linux-image-cloud-amd64 package known to apt" >&2; exit 1; }
  tmp=$(mktemp -d "$build/kernel/dl.XXXXXX")
  (cd "$tmp" && apt-get download -q "$pkg" >/dev/null 2>&1) ||
    { echo "25-uart: cannot download $pkg" >&2; rm -rf "$tmp"; exit 1; }
  mkdir "$tmp/x"
  dpkg-deb --fsys-tarfile "$tmp"/*.deb | tar -x -C "$tmp/x" --wildcards './boot/vmlinuz-*'
  mv "$tmp"/x/boot/vmlinuz-* "$kernel"
  echo "$pkg" >"$build/kernel/package"
  rm -rf "$tmp"
fi

# The suite, static, as the guest's init payload.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_GUI=OFF -DZV_BUILD_BENCH=OFF \
  -DZV_INSTALL=OFF -DZV_UART_GUEST=ON -DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null
cmake --build "$build" -j"$(nproc)" --target uart_tests >/dev/null

# The pty modem library, for QEMU itself (x86_64).
modem_lib=$build/libzvptymodem.so
modem_src=tests/win32/pty_modem/pty_modem.c
if [ ! -f "$modem_lib" ] || [ "$modem_src" -nt "$modem_lib" ]; then
  gcc -shared -fPIC -O2 -Wall -Wextra -o "$modem_lib.tmp" "$modem_src" -ldl -lpthread
  mv -f "$modem_lib.tmp" "$modem_lib"
fi

# The initramfs: busybox, the init script, the suite.
root=$build/initramfs
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp}
cp /bin/busybox "$root/bin/busybox"
for applet in sh mount cat echo timeout poweroff sleep; do ln -s busybox "$root/bin/$applet"; done
cp scripts/uart/init.sh "$root/init"
cp "$build/tests/uart/uart_tests" "$root/uart_tests"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$build/initramfs.gz"

# The guest's own limit for the suite, below the far end's deadline. The
# suite takes about 100 s; the limits leave room for a machine so busy
# that bytes reach the guest several times slower.
limit=420
deadline=450
append=""
[ -n "${ZV_UART_FILTER:-}" ] && append="zvfilter=$ZV_UART_FILTER"
if [ -n "${ZV_UART_SLOW:-}" ]; then
  append="$append zvslow=1"
  limit=540
  deadline=570
fi
append="$append zvlimit=$limit"
verbose=()
[ -n "${ZV_UART_VERBOSE:-}" ] && verbose=(--verbose)
# QEMU and the far end run ahead of the machine's other work (a build
# beside the stage): bytes reach the guest's UART a FIFO fill at a time,
# each a round trip between QEMU's threads, so their waits for a processor
# decide how long a mebibyte takes.
nice=()
[ "$(id -u)" -eq 0 ] && nice=(nice -n -10)
"${nice[@]}" timeout -k 10 $((deadline + 20)) python3 scripts/uart/far_end.py --kernel "$kernel" \
  --initrd "$build/initramfs.gz" --pty-modem "$PWD/$modem_lib" --run-dir "$build/run" \
  --append "$append" --timeout "$deadline" "${verbose[@]}"
