#!/bin/busybox sh
# /init of the test VM: the kernel's USB modules, configfs, then the scenarios.
# Every line for the host starts with "ORV-VM:" or "SCENARIO"; the host reads
# the serial console. Powers off at the end, also when a step fails.
/bin/busybox --install -s /bin
export PATH=/bin

vm_fail() {
    echo "ORV-VM: FAILED: $*"
    poweroff -f
}

mount -t proc proc /proc || vm_fail "mount /proc"
mount -t sysfs sysfs /sys || vm_fail "mount /sys"
mount -t devtmpfs devtmpfs /dev || vm_fail "mount /dev"
mount -t tmpfs tmpfs /tmp || vm_fail "mount /tmp"
echo "ORV-VM: init started at $(cut -d' ' -f1 /proc/uptime) s"

# In dependency order, as the host's runner resolved them from modules.dep.
while read -r module; do
    [ -n "$module" ] || continue
    out=$(insmod "/lib/modules/$module" 2>&1) || vm_fail "insmod $module: $out"
done < /lib/modules/load-order
mount -t configfs configfs /sys/kernel/config || vm_fail "mount configfs"
[ -d /sys/kernel/config/usb_gadget ] || vm_fail "no usb_gadget in configfs"
[ -n "$(ls /sys/class/udc 2>/dev/null)" ] || vm_fail "dummy_hcd made no UDC"
echo "ORV-VM: modules loaded at $(cut -d' ' -f1 /proc/uptime) s"

# orv.only=a,b on the kernel command line runs just those scenarios;
# orv.verbose=1 shows what orv-update printed and the board saw in each.
only=$(tr ' ' '\n' < /proc/cmdline | sed -n 's/^orv\.only=//p')
verbose=$(tr ' ' '\n' < /proc/cmdline | sed -n 's/^orv\.verbose=//p')
sh /scenarios.sh "$only" "$verbose" < /dev/null
echo "ORV-VM: done at $(cut -d' ' -f1 /proc/uptime) s"
poweroff -f
