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

. /orv/udev_rule.sh
udevd_start
mkdir -p "$WORK"
udev_rule_check
