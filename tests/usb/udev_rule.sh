#!/bin/sh
# The package's udev rule (/orv/70-orv-update.rules) on the real udevd of the
# VM, with the package's own postinst and postrm: sourced by browser_update.sh
# and udev_steps.sh after vm_boards.sh, with a fail() of theirs; they start
# udevd with no such rule (udevd_start), then check. One board, plugged in once:
#   without the rule, its tty is the system's (root:dialout 0660, from
#     50-udev-default.rules) with neither the uaccess tag nor
#     ID_MM_DEVICE_IGNORE;
#   installed (postinst), the same tty keeps root:dialout 0660 and gains both;
#   after "BL", the bootloader's fresh hidraw node is root:plugdev 0660 with
#     uaccess;
#   removed (postrm), that node is root's alone again without uaccess, as is
#     the node of a bootloader that comes on the bus with no rule.
# Prints "SCENARIO udev-rule PASS|FAIL <seconds> <detail>".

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

RULE_PATHS="/etc/udev/rules.d/70-orv-update.rules /run/udev/rules.d/70-orv-update.rules
/usr/local/lib/udev/rules.d/70-orv-update.rules /usr/lib/udev/rules.d/70-orv-update.rules
/lib/udev/rules.d/70-orv-update.rules"
# Where the package puts it.
RULE_INSTALLED=/usr/lib/udev/rules.d/70-orv-update.rules

# Before udevd starts: no copy of the rule (this machine's, if it has the
# package installed) in the VM's overlay, so that the start is the system's
# own; and the groups the rule and the system name, which udevd resolves by
# name (a root without them gets them here, with Debian's numbers).
udev_rule_prepare() {
    local path
    for path in $RULE_PATHS; do
        [ -e "$path" ] && { rm -f "$path" || return 1; }
    done
    grep -q '^dialout:' /etc/group || echo 'dialout:x:20:' >> /etc/group || return 1
    grep -q '^plugdev:' /etc/group || echo 'plugdev:x:46:' >> /etc/group || return 1
}

# "owner:group mode" of node $1.
node_access() { stat -c '%U:%G %a' "$1" 2>/dev/null; }
node_property() { udevadm info -q property -n "$1" 2>/dev/null | sed -n "s/^$2=//p"; }
# Whether node $1 carries the uaccess tag now (CURRENT_TAGS: TAGS keeps every
# tag the device ever had).
node_uaccess() {
    case ":$(node_property "$1" CURRENT_TAGS):" in
    *:uaccess:*) echo yes ;;
    *) echo no ;;
    esac
}
# "owner:group mode, uaccess yes|no, ID_MM_DEVICE_IGNORE value" of node $1.
node_state() {
    printf '%s, uaccess %s, ID_MM_DEVICE_IGNORE "%s"' "$(node_access "$1")" "$(node_uaccess "$1")" \
        "$(node_property "$1" ID_MM_DEVICE_IGNORE)"
}
# Node $1 is as $2 describes (node_state's words), or RULE_WHAT says how not.
expect_node() {
    local seen
    seen=$(node_state "$1")
    [ "$seen" = "$2" ] && return 0
    RULE_WHAT="$1 is $seen, expected $2"
    return 1
}

# udevd, with none of the board's rule, on every device there is so far. A
# Chromium started before a device appears learns of it from udevd's events,
# not the kernel's.
udevd_start() {
    udev_rule_prepare || fail "cannot take the board's rule out of the overlay or add the groups"
    /lib/systemd/systemd-udevd --daemon > /tmp/udevd.log 2>&1 || fail "systemd-udevd did not start"
    udevadm trigger --action=add
    udevadm settle --timeout=120 || fail "udevadm settle: the coldplug events did not settle within 120 s"
    echo "ORV-VM: udevd running at $(uptime_s) s"
}

udev_rule_run() {
    local tty hidraw out
    board_start 1 ""
    BOARDS=1
    RULE_STEP=plug
    wait_for 60 tty_ready || { RULE_WHAT="the board's /dev/ttyACM0 has no udev properties within 60 s"; return 1; }
    udevadm settle --timeout=60 || { RULE_WHAT="udevadm settle: not settled within 60 s"; return 1; }
    tty=$(board_node 1 tty) || { RULE_WHAT="the board has no tty node"; return 1; }

    RULE_STEP=without
    expect_node "$tty" 'root:dialout 660, uaccess no, ID_MM_DEVICE_IGNORE ""' || return 1
    RULE_STEP=install
    mkdir -p "${RULE_INSTALLED%/*}" && cp /orv/70-orv-update.rules "$RULE_INSTALLED" \
        || { RULE_WHAT="cannot copy the rule to $RULE_INSTALLED"; return 1; }
    out=$(sh /orv/postinst configure 2>&1) || { RULE_WHAT="postinst configure failed: $out"; return 1; }
    udevadm settle --timeout=60 || { RULE_WHAT="udevadm settle after postinst: not settled within 60 s"; return 1; }
    expect_node "$tty" 'root:dialout 660, uaccess yes, ID_MM_DEVICE_IGNORE "1"' || return 1

    RULE_STEP=bootloader
    # Raw, so that the line reaches the board as written.
    stty -F "$tty" raw -echo 2>/dev/null
    printf 'BL\r' > "$tty" || { RULE_WHAT="cannot write \"BL\" to $tty"; return 1; }
    hidraw_ready() { board_node 1 hidraw > /dev/null && udevadm settle --timeout=10; }
    wait_for 60 hidraw_ready || { RULE_WHAT="no hidraw node within 60 s of \"BL\""; return 1; }
    hidraw=$(board_node 1 hidraw)
    expect_node "$hidraw" 'root:plugdev 660, uaccess yes, ID_MM_DEVICE_IGNORE ""' || return 1

    RULE_STEP=remove
    rm -f "$RULE_INSTALLED" || { RULE_WHAT="cannot remove $RULE_INSTALLED"; return 1; }
    out=$(sh /orv/postrm remove 2>&1) || { RULE_WHAT="postrm remove failed: $out"; return 1; }
    udevadm settle --timeout=60 || { RULE_WHAT="udevadm settle after postrm: not settled within 60 s"; return 1; }
    expect_node "$hidraw" 'root:root 600, uaccess no, ID_MM_DEVICE_IGNORE ""' || return 1

    # And a bootloader that comes on the bus with no rule installed.
    RULE_STEP=fresh
    boards_stop
    board_start 1 --start-in-bootloader
    BOARDS=1
    wait_for 60 hidraw_ready || { RULE_WHAT="no hidraw node within 60 s of the board's start"; return 1; }
    hidraw=$(board_node 1 hidraw)
    expect_node "$hidraw" 'root:root 600, uaccess no, ID_MM_DEVICE_IGNORE ""' || return 1
    RULE_DETAIL="$tty root:dialout 660 with and without the rule, uaccess and ID_MM_DEVICE_IGNORE=1 only with"
    RULE_DETAIL="$RULE_DETAIL it; hidraw root:plugdev 660 with uaccess, root:root 600 without (after postrm, and"
    RULE_DETAIL="$RULE_DETAIL fresh)"
}

udev_rule_check() {
    local t
    t=$(uptime_s)
    RULE_STEP='' RULE_WHAT='' RULE_DETAIL=''
    if udev_rule_run; then
        echo "SCENARIO udev-rule PASS $(seconds_since "$t") $RULE_DETAIL"
    else
        sed 's/^/  board| /' "$(board_dir 1)/log" 2>/dev/null | tail -n 10
        echo "SCENARIO udev-rule FAIL $(seconds_since "$t") step=$RULE_STEP: $RULE_WHAT"
    fi
    rm -f "$RULE_INSTALLED"
    boards_stop
}
