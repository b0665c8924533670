#!/bin/sh
# The scenarios, run inside the VM by its /init: orv-update against
# orv-usb-board through dummy_hcd, cdc-acm, usbhid, hidraw and sysfs.
#   scenarios.sh [NAME,NAME...] [verbose]   (no names: all; verbose: the
#   context of passing rows too)
# One line per scenario:  SCENARIO <name> PASS|FAIL <seconds> <detail>
# A failure is preceded by "  <name>| ..." lines: what orv-update printed and
# what each board saw.

WORK=/tmp/scenario
ONLY=",$1,"
VERBOSE=$2
# The boards of the current row (vm_boards.sh); board i's USB location is in
# LOC_<i> once it is on the bus.
. /vm_boards.sh
MAX_BOARDS=2

# A fresh set of boards per row unless its boards column is "=": then the
# previous row's boards go on as that row left them. Columns:
#   name | boards: "none", "=", or each board's flags ("-": none), boards
#     separated by " + " | wait for (tty, hidraw, none) |
#   setup (shell, run after the wait) |
#   user | program (static: the usb-vm build's orv-update, with device
#     events from the kernel's uevent socket; dynamic: the native build's,
#     with libudev's) |
#   orv-update arguments | exit status |
#   output must hold (";"-separated; "!text": must not; "N*text": on exactly
#     N lines; "%parallel": the boards' last bootloader sessions overlapped;
#     "%uevents": orv-update listened to the kernel's uevents) |
#   board status (key=value;...; "-": no check) |
#   memory (";"-separated: image, image:FILE (what an update of FILE
#     leaves), exact:FILE (FILE is exactly program memory), untouched; "-":
#     no check) | at most seconds for the orv-update run: a hang guard only,
#     since TCG runs as fast as the host's load lets it (the workflow's own
#     bounds are checked on a virtual clock by the unit tests)
# The wait, status and memory columns hold one entry per board, " + "
# between them; a single entry is every board's.
# In the setup, the arguments and the output, @loc1@ and @loc2@ stand for the
# boards' USB locations, looked up in sysfs by their serial numbers.
TABLE='
no-board             | none                     | none   | -    | root | static | -                  | 1  | No ORV found.                                        | -                                                        | -         | 30
bundled              | -                        | tty    | -    | root | static | -                  | 0  | [  2%] Entering bootloader...;Erasing flash...;Verify complete;Firmware update complete.;Success: firmware updated.;!may still be restarting | mode=application;lines=BL;query=2;erase=1;reset=1;violations=0;bootloader_enumerations=1;application_boots=1 | image | 45
bundled-static       | -                        | tty    | -    | root | static | --json             | 0  | "event":"result","code":0;!may still be restarting;%uevents | mode=application;lines=BL;query=2;erase=1;reset=1;violations=0;bootloader_enumerations=1;application_boots=1 | image | 45
bundled-events       | -                        | tty    | -    | root | dynamic | --json            | 0  | "event":"result","code":0;!may still be restarting;%uevents | mode=application;lines=BL;query=2;erase=1;reset=1;violations=0;bootloader_enumerations=1;application_boots=1 | image | 45
edges                | -                        | tty    | -    | root | static | /firmware/edges.hex | 0 | 48 bytes of the firmware lie outside the board'"'"'s program memory;0x00000800-0x0000080F, 0x00020000-0x0002000F, 0x00800000-0x0080000F;Success: firmware updated. | mode=application;erase=1;reset=1;violations=0 | image:/firmware/edges.hex | 45
ignore-bl            | --ignore-bl              | tty    | -    | root | static | -                  | 3  | Bootloader device did not appear.                    | mode=application;lines=BL;packets=0                      | untouched | 45
port-unread          | --port-unread            | tty    | -    | root | static | -                  | 3  | Bootloader device did not appear.                    | mode=application;lines=;packets=0                        | untouched | 45
no-query-answer      | --no-query-answer        | tty    | -    | root | static | -                  | 4  | Flash failed: no query response                      | mode=bootloader;query=1;erase=0;answers_dropped=1        | untouched | 45
corrupt-byte         | --corrupt 0x1100         | tty    | -    | root | static | -                  | 7  | Flash failed: verify mismatch                        | mode=bootloader;erase=1;reset=0;violations=0             | image     | 45
drop-off             | --unplug-at 200          | tty    | -    | root | static | -                  | 6  | Flash failed: program                                | unplugs=1;packets=201;program=195;reset=0                    | -         | 45
drop-off-rerun       | =                        | hidraw | -    | root | static | -                  | 0  | Firmware update complete.;Success: firmware updated. | mode=application;lines=BL;unplugs=1;query=4;erase=2;reset=1;application_boots=1;violations=0 | image | 45
no-return            | --stay-away-after-reset  | tty    | -    | root | static | -                  | 0  | Firmware updated. The device may still be restarting.;Success: firmware updated. | mode=off;reset=1;application_boots=0 | image | 45
start-in-bootloader  | --start-in-bootloader    | hidraw | -    | root | static | -                  | 0  | Firmware update complete.;!Entering bootloader       | mode=application;lines=;reset=1;application_boots=1;violations=0 | image | 45
perm-tty             | -                        | tty    | chown root:root /dev/ttyACM0 && chmod 0600 /dev/ttyACM0 | orv | static | - | 77 | orv-update: permission denied: /dev/ttyACM0 (owner root, group root, mode 0600);!Entering bootloader | mode=application;lines=;packets=0 | untouched | 30
perm-hidraw          | -                        | tty    | chown root:dialout /dev/ttyACM0 && chmod 0660 /dev/ttyACM0 | orv | static | - | 77 | orv-update: permission denied: /dev/hidraw0 (owner root, group root, mode 0600);!Bootloader device did not appear | mode=bootloader;lines=BL;packets=0 | untouched | 30
perm-other-bootloader| --start-in-bootloader + --bootloader-delay 2500 | hidraw + tty | forbid_node 1 hidraw && udev_grant 2 | orv | static | --board @loc2@ | 0 | Success: firmware updated.;!permission denied;!may still be restarting | mode=bootloader;packets=0 + mode=application;lines=BL;erase=1;reset=1;bootloader_enumerations=1;application_boots=1;violations=0 | untouched + image | 45
perm-other-busy      | - + -                    | tty    | forbid_node 1 tty && udev_grant 2 && hold_port 2 | orv | static | --board @loc2@ | 75 | orv-update: the board at @loc2@ (serial ORV-0002) is busy: /dev/ttyACM;is in use by another program;!Could not open the ORV serial port.;!permission denied;!Entering bootloader | mode=application;lines=;packets=0 + mode=application;lines=;packets=0 | untouched + untouched | 30
busy-port            | -                        | tty    | hold_port 1 | root | static | -   | 75 | orv-update: the board at @loc1@ (serial ORV-0001) is busy: /dev/ttyACM0 is in use by another program;!No ORV;!Could not open the ORV serial port.;!Entering bootloader | mode=application;lines=;packets=0 | untouched | 30
lock-entering        | --bootloader-delay 2500  | tty    | rival "Waiting for bootloader device" | root | static | - | 75 | orv-update: the board at @loc1@ is busy: another orv-update (process;!Entering bootloader;!No ORV;!Nothing was erased | mode=application;lines=BL;query=2;erase=1;reset=1;bootloader_enumerations=1;application_boots=1;violations=0 | image | 30
lock-writing         | -                        | tty    | rival "Writing firmware" | root | static | --json | 75 | "event":"result","code":75,"name":"Busy";is busy: another orv-update (process;!Entering bootloader | mode=application;lines=BL;erase=1;reset=1;bootloader_enumerations=1;application_boots=1;violations=0 | image | 30
lock-restarting      | --boot-delay 3000        | tty    | rival "Waiting for the device to restart" | orv | static | --verify /firmware/bundled.hex | 75 | orv-update: the board at @loc1@ is busy: another orv-update (process;!Entering bootloader;!No ORV | mode=application;lines=BL;erase=1;reset=1;bootloader_enumerations=1;application_boots=1;violations=0 | image | 30
lock-other-board     | --bootloader-delay 2500 + - | tty | rival "Waiting for bootloader device" --board @loc1@ | root | static | --board @loc2@ | 0 | Success: firmware updated.;!busy | mode=application;lines=BL;erase=1;reset=1;application_boots=1;violations=0 + mode=application;lines=BL;erase=1;reset=1;application_boots=1;violations=0 | image + image | 45
list-application     | -                        | tty    | -    | root | static | --list             | 0  | application  /dev/ttyACM0  at 1-1  serial ORV-0001;!bootloader | mode=application;lines=                                  | -         | 30
list-application-json| =                        | tty    | -    | root | static | --list --json      | 0  | "event":"board";"mode":"application";"node":"/dev/ttyACM0";"location":"1-1";"serial_number":"ORV-0001" | lines= | - | 30
list-bootloader      | --start-in-bootloader    | hidraw | -    | root | static | --list             | 0  | bootloader  /dev/hidraw0  at 1-1  serial ORV-0001;!application | mode=bootloader;packets=0                                | -         | 30
list-bootloader-json | =                        | hidraw | -    | root | static | --list --json      | 0  | "event":"board";"mode":"bootloader";"node":"/dev/hidraw0";"location":"1-1";"serial_number":"ORV-0001" | packets=0 | - | 30
two-list             | - + -                    | tty    | -    | root | static | --list             | 0  | 2*application  /dev/ttyACM;at @loc1@  serial ORV-0001;at @loc2@  serial ORV-0002 | lines= + lines= | - | 30
two-refused          | =                        | tty    | -    | root | static | -                  | 64 | 2 boards are attached; choose one with --board LOCATION;at @loc1@  serial ORV-0001;at @loc2@  serial ORV-0002;!Entering bootloader | mode=application;lines=;packets=0 + mode=application;lines=;packets=0 | untouched + untouched | 30
two-board-location   | =                        | tty    | -    | root | static | --board @loc2@     | 0  | Success: firmware updated.;!may still be restarting  | mode=application;lines=;packets=0 + mode=application;lines=BL;erase=1;reset=1;application_boots=1;violations=0 | untouched + image | 45
two-board-serial     | =                        | tty    | -    | root | static | --board ORV-0001 /firmware/edges.hex | 0 | Success: firmware updated.;!may still be restarting | mode=application;lines=BL;erase=1;reset=1;application_boots=1;violations=0 + mode=application;lines=BL;erase=1;reset=1;bootloader_enumerations=1 | image:/firmware/edges.hex + image | 45
two-verify           | =                        | tty    | -    | root | static | --board @loc2@ --verify /firmware/bundled.hex | 0 | The board holds the firmware.;Success: the board holds the firmware. | mode=application;lines=BL;reset=1 + mode=application;lines=BL,BL;erase=1;reset=2;violations=0 | image:/firmware/edges.hex + image | 45
two-verify-other     | =                        | tty    | -    | root | static | --board ORV-0001 --verify /firmware/bundled.hex | 7 | The board differs from the firmware first at 0x00001000. | lines=BL,BL;erase=1;reset=2 + mode=application;lines=BL,BL;reset=2 | image:/firmware/edges.hex + image | 45
two-read             | =                        | tty    | -    | root | static | --board @loc2@ --read /tmp/scenario/read.hex | 0 | Read 126976 bytes of program memory into /tmp/scenario/read.hex.;Success: board read. | mode=application;lines=BL,BL;reset=2 + mode=application;lines=BL,BL,BL;erase=1;reset=3;violations=0 | image:/firmware/edges.hex + image;exact:/tmp/scenario/read.hex | 45
two-all              | - + -                    | tty    | -    | root | static | --all              | 0  | 1*[@loc1@] Success: firmware updated.;1*[@loc2@] Success: firmware updated.;Summary: 2 updated, 0 failed;%parallel | mode=application;lines=BL;erase=1;reset=1;application_boots=1;violations=0 + mode=application;lines=BL;erase=1;reset=1;application_boots=1;violations=0 | image + image | 45

'

trim() {
    s=$1
    s=${s#"${s%%[! ]*}"}
    printf '%s' "${s%"${s##*[! ]}"}"
}

# The $2-th " + "-separated part of $1 (from 1), or the only one when there
# is one, or "-".
part() {
    printf '%s\n' "$1" | awk -F' [+] ' -v n="$2" '{
        v = NF == 1 ? $1 : (n <= NF ? $n : "-"); gsub(/^ +| +$/, "", v); print v }'
}
parts() { printf '%s\n' "$1" | awk -F' [+] ' '{ print NF }'; }

# The row's text with the boards' locations put in.
expand() { printf '%s' "$1" | sed "s|@loc1@|$LOC_1|g; s|@loc2@|$LOC_2|g"; }

# Waits up to 30 s for every board to be on the bus with the node of its kind
# (column "wait"), as a user plugs the boards in first; sets LOC_<i>.
wait_boards() {
    local i kind n location
    LOC_1='' LOC_2=''
    i=1
    while [ $i -le $BOARDS ]; do
        kind=$(part "$1" $i)
        n=0
        while :; do
            location=$(board_location $i)
            if [ -n "$location" ] && { [ "$kind" = none ] || board_node $i "$kind" > /dev/null; }; then
                break
            fi
            n=$((n + 1))
            if [ $n -gt 300 ]; then
                WHAT="board $i (ORV-000$i) ${location:+at $location }has no $kind node within 30 s"
                [ -n "$location" ] || WHAT="board $i (ORV-000$i) is not on the bus within 30 s"
                return 1
            fi
            sleep 0.1
        done
        eval "LOC_$i=$location"
        i=$((i + 1))
    done
    if [ $BOARDS -ge 2 ] && [ "$LOC_1" = "$LOC_2" ]; then
        WHAT="both boards are at $LOC_1"
        return 1
    fi
    return 0
}

# The permission rows with two boards, where only the chosen board's nodes
# may decide: perm-other-bootloader has board 1 forbidden in its bootloader
# while board 2 takes longer than the grace for a fresh node to show its
# own; perm-other-busy has board 1's serial port forbidden and board 2's
# busy. What their setups start beside orv-update: the setup runs in a
# subshell, so the helpers' process ids go to a file, and helpers_stop ends
# them once the row has run.
HELPERS=$WORK/helpers

helper_started() { echo "$1" >> "$HELPERS"; }

helpers_stop() {
    local pid
    if [ -s "$HELPERS" ]; then
        while read -r pid; do kill -TERM "$pid" 2>/dev/null; done < "$HELPERS"
        # The helpers are orphans of the setup's subshell: a zombie is gone.
        while read -r pid; do stop_within "$pid" "helper $pid"; done < "$HELPERS"
    fi
    rm -f "$HELPERS"
}

# Board $1's node of kind $2 forbidden to everyone but root.
forbid_node() {
    local node
    node=$(board_node "$1" "$2") || { echo "board $1 has no $2 node"; return 1; }
    chown root:root "$node" && chmod 0600 "$node"
}

# Board $1's nodes at its USB location given as they appear, now and until the
# row ends, what udev gives them with the package's rule: the tty dialout 0660
# (the system's), the hidraw node plugdev 0660 (the rule's); there is no udev
# in this VM (devtmpfs makes a fresh node root's alone). The running user's
# grace for a fresh node covers the moments in between.
grant_pass() {
    local entry node group
    for entry in /sys/bus/usb/devices/"$1/$1":1.0/tty/* /sys/bus/usb/devices/"$1/$1":1.0/*/hidraw/*; do
        node=/dev/${entry##*/}
        [ -c "$node" ] || continue
        case $node in
        /dev/hidraw*) group=plugdev ;;
        *) group=dialout ;;
        esac
        [ "$(stat -c %a:%G "$node" 2>/dev/null)" = "660:$group" ] && continue
        chgrp "$group" "$node" && chmod 0660 "$node"
    done
}
udev_grant() {
    local location
    location=$(eval "printf '%s' \"\$LOC_$1\"")
    [ -n "$location" ] || { echo "board $1 has no location"; return 1; }
    grant_pass "$location"
    (
        while :; do
            grant_pass "$location"
            sleep 0.05
        done
    ) > /dev/null 2>&1 < /dev/null &
    helper_started $!
}

# Board $1's serial port held open by another program, with the lock and
# TIOCEXCL, until the row ends; waits up to 10 s for it to hold.
hold_port() {
    local node pid n
    node=$(board_node "$1" tty) || { echo "board $1 has no tty node"; return 1; }
    $BOARD hold "$node" > "$WORK/hold" 2>&1 < /dev/null &
    pid=$!
    helper_started $pid
    n=0
    until grep -q '^holding' "$WORK/hold"; do
        n=$((n + 1))
        if ! kill -0 "$pid" 2>/dev/null || [ $n -gt 100 ]; then
            echo "orv-usb-board hold $node: $(cat "$WORK/hold")"
            return 1
        fi
        sleep 0.1
    done
}

# Another orv-update on the boards beside the row's own run, as root, with
# the row's program and the arguments $2...: its output goes to
# $WORK/rival.out. Returns once that output holds $1 (within 30 s), so that
# the row's run starts while the rival is at that point. The row waits for
# the rival's end before its checks (rival_end), and the rival must succeed.
rival() {
    local mark n
    mark=$1
    shift
    : > "$WORK/rival.out"
    rm -f "$WORK/rival.status"
    (
        # shellcheck disable=SC2068
        timeout 60 $PROGRAM $@ > "$WORK/rival.out" 2>&1 < /dev/null
        echo $? > "$WORK/rival.status"
    ) > /dev/null 2>&1 < /dev/null &
    echo $! > "$WORK/rival.pid"
    n=0
    until grep -qF -- "$mark" "$WORK/rival.out"; do
        n=$((n + 1))
        if [ -f "$WORK/rival.status" ] || [ $n -gt 300 ]; then
            echo "the rival orv-update did not print \"$mark\" within 30 s: $(tail -n 3 "$WORK/rival.out")"
            return 1
        fi
        sleep 0.1
    done
}

# Waits up to 60 s for a rival of the row to end; sets STEP and WHAT unless
# it ended with status 0.
rival_end() {
    local n rival_status
    [ -f "$WORK/rival.pid" ] || return 0
    rm -f "$WORK/rival.pid"
    n=0
    until [ -f "$WORK/rival.status" ]; do
        n=$((n + 1))
        if [ $n -gt 600 ]; then
            STEP=rival WHAT="the rival orv-update did not end within 60 s"
            return 1
        fi
        sleep 0.1
    done
    rival_status=$(cat "$WORK/rival.status")
    if [ "$rival_status" != 0 ]; then
        STEP=rival WHAT="the rival orv-update ended with $rival_status: $(tail -n 2 "$WORK/rival.out" | tr '\n' ' ')"
        return 1
    fi
    return 0
}

# The failing check's context: orv-update's output, each board's record.
context() {
    local name dir who
    name=$1
    echo "  $name| $PROGRAM${ARGS:+ $ARGS} as $USER_NAME: exit $STATUS after $RUN_SECONDS s"
    sed "s/^/  $name| stdout: /" "$WORK/out" | tail -n 12
    sed "s/^/  $name| stderr: /" "$WORK/err" | tail -n 8
    [ -s "$WORK/rival.out" ] && sed "s/^/  $name| rival: /" "$WORK/rival.out" | tail -n 8
    for dir in "$WORK"/board*; do
        [ -f "$dir/log" ] || continue
        who=${dir##*/}
        sed "s/^/  $name| $who: /" "$dir/log" | tail -n 25
        sed "s/^/  $name| $who stderr: /" "$dir/stderr" | tail -n 5
        echo "  $name| $who status: $(tr '\n' ' ' < "$dir/status" 2>/dev/null)"
    done
}

# What each board saw last, on the result line itself.
board_saw() {
    local saw dir
    saw=
    for dir in "$WORK"/board*; do
        [ -f "$dir/log" ] || continue
        saw="$saw${saw:+; }${dir##*/}: $(tail -n 1 "$dir/log" | cut -c 11-)"
    done
    printf '%s' "${saw:-no board}"
}

# Until killed, every fifth of a second: the sockets listening to the
# kernel's uevents (NETLINK_KOBJECT_UEVENT, 15, in group 1) from a process
# (port id not 0). Builtins only, so as not to slow the update it watches.
uevent_listeners() {
    local protocol port groups
    while :; do
        while read -r _ protocol port groups _; do
            [ "$protocol" = 15 ] && [ "$port" != 0 ] && [ "$groups" = 00000001 ] && echo "port $port"
        done < /proc/net/netlink
        sleep 0.2
    done
}

# stdout goes through "ts -s": each line carries its time since the start, so
# that a failure shows where orv-update spent its time.
run_update() {
    local watcher
    uevent_listeners > "$WORK/uevents" &
    watcher=$!
    t0=$(uptime_s)
    {
        if [ "$USER_NAME" = root ]; then
            # shellcheck disable=SC2086
            timeout 60 $PROGRAM $ARGS 2> "$WORK/err" < /dev/null
        else
            timeout 60 su -s /bin/sh "$USER_NAME" -c "exec $PROGRAM $ARGS" 2> "$WORK/err" < /dev/null
        fi
        echo $? > "$WORK/status"
    } | ts -s '%.s' > "$WORK/out"
    STATUS=$(cat "$WORK/status")
    RUN_SECONDS=$(seconds_since "$t0")
    kill "$watcher" 2>/dev/null
    wait "$watcher" 2>/dev/null
}

# Where an update's time went, from the stamps of its lines: the wait for the
# bootloader ("Waiting for bootloader device..." to "Querying device..."), the
# wait for the restart ("Waiting for the device to restart..." to the last
# line) and, with --json, the result's elapsed_seconds. Empty unless the run
# had one of each wait.
waits() {
    local elapsed
    [ "$(grep -cF 'Waiting for bootloader device...' "$WORK/out")" = 1 ] || return 0
    [ "$(grep -cF 'Waiting for the device to restart...' "$WORK/out")" = 1 ] || return 0
    at() { grep -F -m 1 -- "$1" "$WORK/out" | cut -d' ' -f1; }
    elapsed=$(sed -n 's/.*"event":"result".*"elapsed_seconds":\([0-9.e+-]*\).*/\1/p' "$WORK/out")
    awk -v a="$(at 'Waiting for bootloader device...')" -v b="$(at 'Querying device...')" \
        -v c="$(at 'Waiting for the device to restart...')" -v d="$(tail -n 1 "$WORK/out" | cut -d' ' -f1)" \
        -v e="$elapsed" 'BEGIN {
            printf "waits: bootloader %.3f s, restart %.3f s", b - a, d - c
            if (e != "") printf "; elapsed_seconds %.3f", e }'
}

check_output() {
    local old_ifs want times text found
    cat "$WORK/out" "$WORK/err" > "$WORK/all"
    old_ifs=$IFS
    IFS=';'
    set -f
    for want in $1; do
        IFS=$old_ifs
        case $want in
        %parallel) ;;
        %uevents)
            if [ ! -s "$WORK/uevents" ]; then
                STEP=events WHAT="no process listened to the kernel's uevents during the run (no netlink socket in group 1)"
                set +f
                return 1
            fi
            ;;
        !*)
            if grep -qF -- "${want#!}" "$WORK/all"; then
                STEP=output WHAT="printed \"${want#!}\""
                set +f
                return 1
            fi
            ;;
        [0-9]\**)
            times=${want%%\**} text=${want#*\*}
            found=$(grep -cF -- "$text" "$WORK/all")
            if [ "$found" != "$times" ]; then
                STEP=output WHAT="printed \"$text\" on $found lines, not $times"
                set +f
                return 1
            fi
            ;;
        *)
            if ! grep -qF -- "$want" "$WORK/all"; then
                STEP=output WHAT="did not print \"$want\""
                set +f
                return 1
            fi
            ;;
        esac
    done
    IFS=$old_ifs
    set +f
    return 0
}

# Board $1's status against "key=value;...".
check_status() {
    local old_ifs pair key
    old_ifs=$IFS
    IFS=';'
    for pair in $2; do
        IFS=$old_ifs
        key=${pair%%=*}
        if [ "$(status_value "$1" "$key")" != "${pair#*=}" ]; then
            STEP=board WHAT="board $1 status $key is \"$(status_value "$1" "$key")\", expected \"${pair#*=}\""
            return 1
        fi
    done
    IFS=$old_ifs
    return 0
}

# Board $1's memory against the checks of the memory column.
check_memory() {
    local dir old_ifs want file verdict
    dir=$(board_dir "$1")
    old_ifs=$IFS
    IFS=';'
    for want in $2; do
        IFS=$old_ifs
        case $want in
        untouched)
            if ! cmp -s "$dir/initial.bin" "$dir/memory.bin"; then
                STEP=memory WHAT="board $1: program memory changed although nothing was to be written"
                return 1
            fi
            verdict="program memory unchanged"
            ;;
        image | image:*)
            file=
            [ "$want" = image ] || file=${want#image:}
            # shellcheck disable=SC2086
            verdict=$($BOARD expect "$dir/memory.bin" $file 2>&1) || {
                STEP=memory WHAT="board $1: $verdict"
                return 1
            }
            ;;
        exact:*)
            verdict=$($BOARD exact "$dir/memory.bin" "${want#exact:}" 2>&1) || {
                STEP=memory WHAT="board $1: $verdict"
                return 1
            }
            ;;
        *)
            STEP=table WHAT="unknown memory check \"$want\""
            return 1
            ;;
        esac
        [ $BOARDS -gt 1 ] && verdict="board $1: $verdict"
        MEMORY_NOTE="$MEMORY_NOTE${MEMORY_NOTE:+; }$verdict"
    done
    IFS=$old_ifs
    return 0
}

# Whether the boards' last bootloader sessions overlapped in time; the
# overlap in OVERLAP.
check_parallel() {
    local on1 off1 on2 off2
    on1=$(status_value 1 bootloader_on_at) off1=$(status_value 1 bootloader_off_at)
    on2=$(status_value 2 bootloader_on_at) off2=$(status_value 2 bootloader_off_at)
    OVERLAP=$(awk -v a="$on1" -v b="$off1" -v c="$on2" -v d="$off2" 'BEGIN {
        s = a > c ? a : c; e = b < d ? b : d; printf "%.2f", e - s }')
    if ! awk -v o="$OVERLAP" 'BEGIN { exit !(o > 0) }'; then
        STEP=parallel WHAT="the bootloader sessions did not overlap: board 1 $on1-$off1 s, board 2 $on2-$off2 s"
        return 1
    fi
    return 0
}

# Checks one row; sets STEP and WHAT on the first failure.
check_row() {
    local expect_exit expect_output expect_status expect_memory limit i want
    expect_exit=$1 expect_output=$2 expect_status=$3 expect_memory=$4 limit=$5
    if [ "$STATUS" != "$expect_exit" ]; then
        STEP=exit WHAT="expected exit $expect_exit, got $STATUS"
        return 1
    fi
    check_output "$expect_output" || return 1
    if awk -v a="$RUN_SECONDS" -v b="$limit" 'BEGIN { exit !(a > b) }'; then
        STEP=time WHAT="orv-update took $RUN_SECONDS s, more than $limit s"
        return 1
    fi
    i=1
    while [ $i -le $BOARDS ]; do
        if [ "$(part "$expect_status" $i)" != "-" ] || [ "$(part "$expect_memory" $i)" != "-" ] \
            || { [ "$expect_output" != "${expect_output#*%parallel}" ]; }; then
            if ! board_dump $i; then
                STEP=board WHAT="board $i did not write its memory and status within 30 s"
                return 1
            fi
        fi
        i=$((i + 1))
    done
    i=1
    while [ $i -le $BOARDS ]; do
        want=$(part "$expect_status" $i)
        if [ "$want" != "-" ]; then check_status $i "$want" || return 1; fi
        i=$((i + 1))
    done
    i=1
    while [ $i -le $BOARDS ]; do
        want=$(part "$expect_memory" $i)
        if [ "$want" != "-" ]; then check_memory $i "$want" || return 1; fi
        i=$((i + 1))
    done
    if [ "$expect_output" != "${expect_output#*%parallel}" ]; then
        check_parallel || return 1
        MEMORY_NOTE="$MEMORY_NOTE${MEMORY_NOTE:+; }bootloader sessions overlapped by $OVERLAP s"
    fi
    return 0
}

mkdir -p "$WORK"
stage_start=$(uptime_s)
# The table on descriptor 3, so that nothing in a row can read it from stdin.
while IFS='|' read -r name boards wait_node setup user program args expect_exit output status memory limit <&3; do
    name=$(trim "$name")
    [ -n "$name" ] || continue
    case $ONLY in
    ,,) ;;
    *",$name,"*) ;;
    *) continue ;;
    esac
    boards=$(trim "$boards") wait_node=$(trim "$wait_node") setup=$(trim "$setup") USER_NAME=$(trim "$user")
    program=$(trim "$program") ARGS=$(trim "$args") expect_exit=$(trim "$expect_exit") output=$(trim "$output")
    status=$(trim "$status") memory=$(trim "$memory") limit=$(trim "$limit")
    [ "$ARGS" = "-" ] && ARGS=
    STEP='' WHAT='' MEMORY_NOTE='' STATUS='' RUN_SECONDS=0
    : > "$WORK/out"
    : > "$WORK/err"
    rm -f "$WORK/rival.out" "$WORK/rival.status"
    t_row=$(uptime_s)

    case $program in
    static) PROGRAM=/bin/orv-update ;;
    dynamic) PROGRAM=/bin/orv-update-dynamic ;;
    *) PROGRAM='' STEP=table WHAT="unknown program \"$program\"" ;;
    esac
    if [ -z "$STEP" ] && [ ! -x "$PROGRAM" ]; then
        STEP=program WHAT="$PROGRAM is not in the VM (the host's runner had no $program orv-update to put in)"
    fi
    if [ -z "$STEP" ] && [ "$boards" != "=" ]; then
        boards_stop
        rm -rf "$WORK"/board*
        if [ "$boards" != none ]; then
            count=$(parts "$boards")
            if [ "$count" -gt $MAX_BOARDS ]; then
                STEP=table WHAT="$count boards; the VM has UDCs for $MAX_BOARDS"
            else
                i=1
                while [ $i -le "$count" ]; do
                    flags=$(part "$boards" $i)
                    [ "$flags" = "-" ] && flags=
                    board_start $i "$flags"
                    i=$((i + 1))
                done
                BOARDS=$count
            fi
        fi
    fi
    if [ -n "$STEP" ]; then
        :
    elif ! wait_boards "$wait_node"; then
        STEP=plug
    else
        ARGS=$(expand "$ARGS") output=$(expand "$output") setup=$(expand "$setup")
        if [ "$setup" != "-" ] && ! out=$(eval "$setup" 2>&1); then
            STEP=setup WHAT="$setup: $out"
            rival_end
        else
            run_update
            rival_end && check_row "$expect_exit" "$output" "$status" "$memory" "$limit"
        fi
    fi
    helpers_stop
    row_seconds=$(seconds_since "$t_row")
    if [ -z "$STEP" ]; then
        detail="$program orv-update exit $STATUS in $RUN_SECONDS s"
        spent=$(waits)
        [ -n "$spent" ] && detail="$detail; $spent"
        [ -n "$MEMORY_NOTE" ] && detail="$detail; $MEMORY_NOTE"
        [ -n "$VERBOSE" ] && context "$name"
        echo "SCENARIO $name PASS $row_seconds $detail"
    else
        context "$name"
        echo "SCENARIO $name FAIL $row_seconds step=$STEP: $WHAT; $program orv-update exit $STATUS in $RUN_SECONDS s; board saw last: $(board_saw)"
    fi
done 3<<EOF
$TABLE
EOF
boards_stop
echo "ORV-VM: scenarios took $(seconds_since "$stage_start") s"
