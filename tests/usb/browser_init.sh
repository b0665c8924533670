#!/bin/busybox sh
# /init of the browser VM: the USB modules, then this machine's root read-only
# over 9p under a tmpfs overlay, so that Chromium and its libraries come from
# the host as installed; then the steps script that /orv/steps names
# (browser_steps.sh or browser_update.sh) in that root. Lines for the
# host start with "ORV-VM:" or "BROWSER"; powers off at the end.
/bin/busybox --install -s /bin
export PATH=/bin

vm_fail() {
    echo "ORV-VM: FAILED: $*"
    poweroff -f
}
uptime_s() { cut -d' ' -f1 /proc/uptime; }

mount -t proc proc /proc || vm_fail "mount /proc"
mount -t sysfs sysfs /sys || vm_fail "mount /sys"
mount -t devtmpfs devtmpfs /dev || vm_fail "mount /dev"
echo "ORV-VM: init started at $(uptime_s) s"

while read -r module params; do
    [ -n "$module" ] || continue
    # shellcheck disable=SC2086
    out=$(insmod "/lib/modules/$module" $params 2>&1) || vm_fail "insmod $module $params: $out"
done < /lib/modules/load-order
echo "ORV-VM: modules loaded at $(uptime_s) s"

mkdir -p /lower /rw /newroot
# cache=loose: the host's root does not change under the VM, and every
# uncached lookup is a round trip through qemu.
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose hostroot /lower \
    || vm_fail "mount the host's root over 9p"
mount -t tmpfs -o size=1500M tmpfs /rw && mkdir /rw/upper /rw/work || vm_fail "mount the overlay's tmpfs"
mount -t overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work overlay /newroot \
    || vm_fail "mount the overlay"
# (The udev rule's steps alone are for a host without it.)
[ "$(cat /orv/steps)" = udev_steps.sh ] || [ -x /newroot/usr/lib/chromium/chromium ] \
    || vm_fail "the host's root has no /usr/lib/chromium/chromium"
echo "ORV-VM: host root mounted at $(uptime_s) s"

rm -rf /newroot/orv && mkdir -p /newroot/orv && cp -a /orv/. /newroot/orv/ || vm_fail "copy /orv"
# orv.without=policy or orv.without=udevd on the kernel command line leaves
# that piece out, to show what it is needed for.
without=$(tr ' ' '\n' < /proc/cmdline | sed -n 's/^orv\.without=//p')
if [ "$without" != policy ]; then
    mkdir -p /newroot/etc/chromium/policies/managed && cp /orv/policy.json /newroot/etc/chromium/policies/managed/orv.json \
        || vm_fail "install the Chromium policy"
fi
for dir in proc sys dev; do
    mount --move "/$dir" "/newroot/$dir" || vm_fail "move /$dir into the new root"
done
mount -t tmpfs tmpfs /newroot/tmp || vm_fail "mount /tmp"
mount -t tmpfs tmpfs /newroot/run && mkdir -m 1777 /newroot/run/lock || vm_fail "mount /run"
mkdir -p /newroot/dev/shm /newroot/dev/pts
mount -t tmpfs -o mode=1777 tmpfs /newroot/dev/shm || vm_fail "mount /dev/shm"
mount -t devpts devpts /newroot/dev/pts || vm_fail "mount /dev/pts"
mount -t configfs configfs /newroot/sys/kernel/config || vm_fail "mount configfs"
if [ -e /orv/out ]; then
    mkdir -p /newroot/out && mount -t 9p -o trans=virtio,version=9p2000.L out /newroot/out || vm_fail "mount /out"
fi
if [ -s /orv/playwright ]; then
    modules=/newroot$(cat /orv/playwright)
    mkdir -p "$modules" && mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000 modules "$modules" \
        || vm_fail "mount the playwright modules"
fi
ip link set lo up || vm_fail "bring up lo"

cp /bin/busybox /newroot/orv/busybox || vm_fail "copy busybox"
# switch_root, not chroot: udevadm ignores its requests in a chroot.
exec switch_root /newroot /orv/busybox sh -c \
    '/bin/sh "/orv/$(cat /orv/steps)" < /dev/null; echo "ORV-VM: done at $(cut -d" " -f1 /proc/uptime) s"; /orv/busybox poweroff -f'
