#!/bin/sh
# Inside the browser VM's root (the host's, under an overlay): udevd, the
# simulated board, the page's server and headless Chromium, which opens the
# page; the page does the work and reports through the server. Every wait is
# bounded generously: under TCG everything runs many times slower than native.
PORT=$(cat /orv/port)
export HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin

uptime_s() { cut -d' ' -f1 /proc/uptime; }
fail() {
    echo "ORV-VM: FAILED: $*"
    for log in /tmp/udevd.log /tmp/board/stderr /tmp/board/log /tmp/server.log /tmp/chromium.log; do
        # Chromium's complaints about the absent D-Bus are noise here.
        [ -s "$log" ] && grep -v -i 'dbus' "$log" | tail -n 40 | sed "s#^#  $(basename "$log")| #"
    done
    exit 1
}
# wait_for SECONDS WHAT COMMAND...: runs COMMAND every 0.2 s until it succeeds.
wait_for() {
    local limit what n
    limit=$(($1 * 5)) what=$2 n=0
    shift 2
    until "$@" > /dev/null 2>&1; do
        n=$((n + 1))
        [ $n -le $limit ] || fail "$what"
        sleep 0.2
    done
}

# A Chromium started before a device appears learns of it from udevd's
# events, not the kernel's.
without=$(tr ' ' '\n' < /proc/cmdline | sed -n 's/^orv\.without=//p')
if [ "$without" != udevd ]; then
    /lib/systemd/systemd-udevd --daemon > /tmp/udevd.log 2>&1 || fail "systemd-udevd did not start"
    udevadm trigger --action=add
    udevadm settle --timeout=120 || fail "udevadm settle: the coldplug events did not settle within 120 s"
    echo "ORV-VM: udevd running at $(uptime_s) s"
fi

mkdir -p /tmp/board
# shellcheck disable=SC2046
/orv/orv-usb-board run --state /tmp/board --udc dummy_udc.0 --serial ORV-0001 $(cat /orv/board-flags 2>/dev/null) \
    > /tmp/board/stderr 2>&1 &
# The board's node, with udevd's properties when it runs.
node=/dev/ttyACM0
grep -q -e --start-in-bootloader /orv/board-flags 2>/dev/null && node=/dev/hidraw0
# (udev gives a hidraw node no ID_VENDOR_ID: for it, its events handled.)
if [ "$without" = udevd ]; then
    board_ready() { [ -c "$node" ]; }
elif [ "$node" = /dev/hidraw0 ]; then
    board_ready() { [ -c "$node" ] && udevadm settle --timeout=10; }
else
    board_ready() { udevadm info -q property -n "$node" | grep -q '^ID_VENDOR_ID=04d8$'; }
fi
wait_for 60 "the board's $node has no udev properties within 60 s" board_ready
echo "ORV-VM: board's $node at $(uptime_s) s"

python3 /orv/browser_server.py "$PORT" /orv/page /tmp/browser-result 2> /tmp/server.log &
server_up() { [ -e /tmp/browser-server-up ]; }
wait_for 60 "the page's server did not start within 60 s" server_up

echo "ORV-VM: chromium started at $(uptime_s) s"
if [ -s /orv/playwright ]; then
    # The driver's lines go to the console; it ends when it has the screenshot.
    node /orv/browser_drive.mjs "$(cat /orv/playwright)" "http://localhost:$PORT/" /out 2> /tmp/chromium.log &
else
    /usr/lib/chromium/chromium --headless=new --no-sandbox --disable-gpu --no-first-run --no-default-browser-check \
        --user-data-dir=/tmp/chromium-profile --enable-logging=stderr "http://localhost:$PORT/" > /tmp/chromium.log 2>&1 &
fi
chromium=$!
result_there() { [ -e /tmp/browser-result ]; }
wait_for 400 "the page did not finish within 400 s of Chromium's start" result_there
echo "ORV-VM: page finished at $(uptime_s) s: $(cat /tmp/browser-result)"
if [ -s /orv/playwright ]; then
    driver_gone() { ! kill -0 "$chromium"; }
    wait_for 300 "the playwright driver did not end within 300 s of the page's result" driver_gone
    wait "$chromium" || fail "the playwright driver failed"
else
    kill "$chromium" 2>/dev/null
fi
grep -q '^ok' /tmp/browser-result || fail "the page failed"
echo "BROWSER board status: $(tr '\n' ';' < /tmp/board/status 2>/dev/null)"
sed 's/^/BROWSER board| /' /tmp/board/log 2>/dev/null | tail -n 20
