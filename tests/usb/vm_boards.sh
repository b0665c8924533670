#!/bin/sh
# The simulated boards of the VM, for scenarios.sh and measure.sh, which
# source this file after setting WORK (where the boards keep their records).
# Board i runs on dummy_udc.<i-1>, a bus of its own, with the serial number
# ORV-000<i>, its record in $WORK/board<i>, its process id in BOARD_PID_<i>;
# BOARDS of them are running.

BOARD=/bin/orv-usb-board
BOARDS=0

uptime_s() { cut -d' ' -f1 /proc/uptime; }
seconds_since() { awk -v a="$1" -v b="$(uptime_s)" 'BEGIN { printf "%.2f", b - a }'; }

board_dir() { printf '%s' "$WORK/board$1"; }
board_pid() { eval "printf '%s' \"\$BOARD_PID_$1\""; }
status_value() { sed -n "s/^$2=//p" "$(board_dir "$1")/status" 2>/dev/null; }

# Board $1's USB device in sysfs, by its serial number: its location.
board_location() {
    local device
    for device in /sys/bus/usb/devices/*; do
        [ "$(cat "$device/serial" 2>/dev/null)" = "ORV-000$1" ] && { basename "$device"; return 0; }
    done
    return 1
}

# Board $1's host-side node of kind $2 (tty, hidraw), once udev-less devtmpfs
# has made it; nothing while there is none.
board_node() {
    local location names node
    location=$(board_location "$1") || return 1
    case $2 in
    tty) names=$(ls "/sys/bus/usb/devices/$location/$location:1.0/tty" 2>/dev/null) ;;
    hidraw) names=$(ls /sys/bus/usb/devices/"$location/$location":1.0/*/hidraw 2>/dev/null) ;;
    *) return 1 ;;
    esac
    for node in $names; do
        [ -e "/dev/$node" ] && { printf '/dev/%s' "$node"; return 0; }
    done
    return 1
}

board_start() {
    local dir
    dir=$(board_dir "$1")
    rm -rf "$dir"
    mkdir -p "$dir"
    # shellcheck disable=SC2086
    $BOARD run --state "$dir" --udc "dummy_udc.$(($1 - 1))" --serial "ORV-000$1" $2 > "$dir/stderr" 2>&1 &
    eval "BOARD_PID_$1=$!"
}

# Waits until process $1, sent SIGTERM, has ended (a zombie counts: an orphan
# of a subshell cannot be waited for here), at most 10 s before SIGKILL; $2
# names it in the message.
stop_within() {
    local n=0
    while kill -0 "$1" 2>/dev/null && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]; do
        n=$((n + 1))
        if [ $n -gt 100 ]; then
            echo "  $2| did not stop within 10 s of SIGTERM; killed"
            kill -KILL "$1" 2>/dev/null
            break
        fi
        sleep 0.1
    done
    return 0
}

# SIGTERM to every board, then at most 10 s each before SIGKILL; then the host
# side's nodes must go. (A board stops within a fraction of a second; the
# bounds here and below are for a VM slowed down by a loaded host.)
boards_stop() {
    local i pid n
    i=1
    while [ $i -le $BOARDS ]; do
        pid=$(board_pid $i)
        [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null
        i=$((i + 1))
    done
    i=1
    while [ $i -le $BOARDS ]; do
        pid=$(board_pid $i)
        [ -n "$pid" ] && stop_within "$pid" "board$i" && wait "$pid" 2>/dev/null
        eval "BOARD_PID_$i="
        i=$((i + 1))
    done
    BOARDS=0
    n=0
    while [ -n "$(ls /dev/ttyACM* /dev/hidraw* 2>/dev/null)" ]; do
        n=$((n + 1))
        if [ $n -gt 100 ]; then
            echo "  board| still there 10 s after the boards stopped: $(ls /dev/ttyACM* /dev/hidraw* 2>/dev/null | tr '\n' ' ')"
            break
        fi
        sleep 0.1
    done
}

# Asks board $1 to write its memory and status now (SIGUSR1) and waits up to
# 30 s for it.
board_dump() {
    local pid before n
    pid=$(board_pid "$1")
    [ -n "$pid" ] || return 1
    before=$(status_value "$1" dumps)
    kill -USR1 "$pid" 2>/dev/null || return 1
    n=0
    while [ "$(status_value "$1" dumps)" = "$before" ]; do
        n=$((n + 1))
        [ $n -gt 300 ] && return 1
        sleep 0.1
    done
    return 0
}
