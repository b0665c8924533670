#!/bin/sh
# Inside the browser VM's root where this machine lacks what the page needs
# (Chromium, node, playwright-core or the page itself): udevd and the
# package's udev rule on it (udev_rule.sh) alone.
export HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin
WORK=/tmp/scenario
. /orv/vm_boards.sh
BOARD=/orv/orv-usb-board

fail() {
    echo "ORV-VM: FAILED: $*"
    [ -s /tmp/udevd.log ] && tail -n 40 /tmp/udevd.log | sed 's#^#  udevd.log| #'
    exit 1
}
# wait_for SECONDS COMMAND...: runs COMMAND every 0.2 s until it succeeds.
wait_for() {
    local limit n
    limit=$(($1 * 5)) n=0
    shift
    until "$@" > /dev/null 2>&1; do
        n=$((n + 1))
        [ $n -le $limit ] || return 1
        sleep 0.2
    done
}
tty_ready() { udevadm info -q property -n /dev/ttyACM0 | grep -q '^ID_VENDOR_ID=04d8$'; }

. /orv/udev_rule.sh
udev_rule_prepare || fail "cannot take the board's rule out of the overlay or add the groups"
/lib/systemd/systemd-udevd --daemon > /tmp/udevd.log 2>&1 || fail "systemd-udevd did not start"
udevadm trigger --action=add
udevadm settle --timeout=120 || fail "udevadm settle: the coldplug events did not settle within 120 s"
echo "ORV-VM: udevd running at $(uptime_s) s"
mkdir -p "$WORK"
udev_rule_check
