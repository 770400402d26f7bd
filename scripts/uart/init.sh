#!/bin/sh
# The guest's init: mounts what the suite needs, runs it under a limit of
# its own, prints its result for the far end, and powers off.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
filter=
for word in $(cat /proc/cmdline); do
  case "$word" in zvfilter=*) filter="--gtest_filter=${word#zvfilter=}" ;; esac
done
cd /
timeout -s KILL "${ZV_GUEST_LIMIT:-160}" /uart_tests --gtest_color=no $filter
rc=$?
echo "ZV-UART-RESULT $rc"
poweroff -f
