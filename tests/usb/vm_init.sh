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
# As Debian has it: where orv-update keeps its boards' lock files.
mkdir -p /run && mount -t tmpfs tmpfs /run && mkdir -m 1777 /run/lock || vm_fail "mount /run, make /run/lock"
echo "ORV-VM: init started at $(cut -d' ' -f1 /proc/uptime) s"

# In dependency order, as the host's runner resolved them from modules.dep;
# a line is the module file and its parameters.
while read -r module params; do
    [ -n "$module" ] || continue
    # shellcheck disable=SC2086
    out=$(insmod "/lib/modules/$module" $params 2>&1) || vm_fail "insmod $module $params: $out"
done < /lib/modules/load-order
mount -t configfs configfs /sys/kernel/config || vm_fail "mount configfs"
[ -d /sys/kernel/config/usb_gadget ] || vm_fail "no usb_gadget in configfs"
udcs=$(ls /sys/class/udc 2>/dev/null | wc -l)
[ "$udcs" -ge 2 ] || vm_fail "dummy_hcd made $udcs UDCs, the two-board scenarios need 2: $(ls /sys/class/udc 2>&1)"
echo "ORV-VM: modules loaded at $(cut -d' ' -f1 /proc/uptime) s"

# orv.only=a,b on the kernel command line runs just those scenarios;
# orv.verbose=1 shows what orv-update printed and the board saw in each;
# orv.measure=ROUNDS,IDLE,PROGRAM,... runs tools/measure-vm.sh's timings
# instead of the scenarios.
only=$(tr ' ' '\n' < /proc/cmdline | sed -n 's/^orv\.only=//p')
verbose=$(tr ' ' '\n' < /proc/cmdline | sed -n 's/^orv\.verbose=//p')
measure=$(tr ' ' '\n' < /proc/cmdline | sed -n 's/^orv\.measure=//p')
if [ -n "$measure" ]; then
    # shellcheck disable=SC2046
    sh /measure.sh $(printf '%s' "$measure" | tr ',' ' ') < /dev/null
else
    sh /scenarios.sh "$only" "$verbose" < /dev/null
fi
echo "ORV-VM: done at $(cut -d' ' -f1 /proc/uptime) s"
poweroff -f
