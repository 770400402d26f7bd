#!/bin/sh
# The guest's init: mounts what the suite needs, runs it under a limit of
# its own, prints its result for the far end, and powers off. The kernel
# command line may carry zvfilter=<gtest filter>, zvslow=1 (the disabled,
# slow tests too) and zvlimit=<seconds>.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
filter=
slow=
limit=420
for word in $(cat /proc/cmdline); do
  case "$word" in
    zvfilter=*) filter="--gtest_filter=${word#zvfilter=}" ;;
    zvslow=1) slow=--gtest_also_run_disabled_tests ;;
    zvlimit=*) limit=${word#zvlimit=} ;;
  esac
done
cd /
timeout -s KILL "$limit" /uart_tests --gtest_color=no $filter $slow
rc=$?
echo "ZV-UART-RESULT $rc"
poweroff -f
