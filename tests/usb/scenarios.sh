#!/bin/sh
# The scenarios, run inside the VM by its /init: orv-update against
# orv-usb-board through dummy_hcd, cdc-acm, usbhid, hidraw and sysfs.
#   scenarios.sh [NAME,NAME...] [verbose]   (no names: all; verbose: the
#   context of passing rows too)
# One line per scenario:  SCENARIO <name> PASS|FAIL <seconds> <detail>
# A failure is preceded by "  <name>| ..." lines: what orv-update printed and
# what the board saw.

BOARD=/bin/orv-usb-board
UPDATE=/bin/orv-update
WORK=/tmp/scenario
BOARD_DIR=$WORK/board
BOARD_PID=
ONLY=",$1,"
VERBOSE=$2

# A fresh board per row unless its board column is "=": then the previous
# row's board goes on as that row left it. Columns:
#   name | board flags ("none": no board) | wait for (tty, hidraw, none) |
#   setup (shell, run after the wait) | user | orv-update arguments |
#   exit status | output must hold (";"-separated; "!text": must not) |
#   board status (key=value;...) | memory (image, image:FILE, untouched, -) |
#   at most seconds for the orv-update run
TABLE='
no-board             | none                     | none   | -    | root | -                  | 1  | No ORV found.                                        | -                                                        | -         | 3
bundled              | -                        | tty    | -    | root | -                  | 0  | [  2%] Entering bootloader...;Erasing flash...;Verify complete;Firmware update complete.;Success: firmware updated.;!may still be restarting | mode=application;lines=BL;query=2;erase=1;reset=1;violations=0;bootloader_enumerations=1;application_boots=1 | image | 30
edges                | -                        | tty    | -    | root | /firmware/edges.hex | 0 | 48 bytes of the firmware lie outside the board'"'"'s program memory;0x00000800-0x0000080F, 0x00020000-0x0002000F, 0x00800000-0x0080000F;Success: firmware updated. | mode=application;erase=1;reset=1;violations=0 | image:/firmware/edges.hex | 30
ignore-bl            | --ignore-bl              | tty    | -    | root | -                  | 3  | Bootloader device did not appear.                    | mode=application;lines=BL;packets=0                      | untouched | 14
port-unread          | --port-unread            | tty    | -    | root | -                  | 3  | Bootloader device did not appear.                    | mode=application;lines=;packets=0                        | untouched | 14
no-query-answer      | --no-query-answer        | tty    | -    | root | -                  | 4  | Flash failed: no query response                      | mode=bootloader;query=1;erase=0;answers_dropped=1        | untouched | 14
corrupt-byte         | --corrupt 0x1100         | tty    | -    | root | -                  | 7  | Flash failed: verify mismatch                        | mode=bootloader;erase=1;reset=0;violations=0             | image     | 30
drop-off             | --unplug-at 200          | tty    | -    | root | -                  | 6  | Flash failed: program                                | unplugs=1;packets=201;program=195;reset=0                    | -         | 30
drop-off-rerun       | =                        | hidraw | -    | root | -                  | 0  | Firmware update complete.;Success: firmware updated. | mode=application;lines=BL;unplugs=1;query=4;erase=2;reset=1;application_boots=1;violations=0 | image | 30
no-return            | --stay-away-after-reset  | tty    | -    | root | -                  | 0  | Firmware updated. The device may still be restarting.;Success: firmware updated. | mode=off;reset=1;application_boots=0 | image | 30
start-in-bootloader  | --start-in-bootloader    | hidraw | -    | root | -                  | 0  | Firmware update complete.;!Entering bootloader       | mode=application;lines=;reset=1;application_boots=1;violations=0 | image | 30
perm-tty             | -                        | tty    | chown root:root /dev/ttyACM0 && chmod 0600 /dev/ttyACM0 | orv | - | 77 | orv-update: permission denied: /dev/ttyACM0 (owner root, group root, mode 0600) | mode=application;lines=;packets=0 | untouched | 2
perm-hidraw          | -                        | tty    | chown root:plugdev /dev/ttyACM0 && chmod 0660 /dev/ttyACM0 | orv | - | 77 | orv-update: permission denied: /dev/hidraw0 (owner root, group root, mode 0600);!Bootloader device did not appear | mode=bootloader;lines=BL;packets=0 | untouched | 4
list-application     | -                        | tty    | -    | root | --list             | 0  | application  /dev/ttyACM0  at 1-1  serial ORV-0001;!bootloader | mode=application;lines=                                  | -         | 3
list-application-json| =                        | tty    | -    | root | --list --json      | 0  | "event":"board";"mode":"application";"node":"/dev/ttyACM0";"location":"1-1";"serial_number":"ORV-0001" | lines= | - | 3
list-bootloader      | --start-in-bootloader    | hidraw | -    | root | --list             | 0  | bootloader  /dev/hidraw0  at 1-1  serial ORV-0001;!application | mode=bootloader;packets=0                                | -         | 3
list-bootloader-json | =                        | hidraw | -    | root | --list --json      | 0  | "event":"board";"mode":"bootloader";"node":"/dev/hidraw0";"location":"1-1";"serial_number":"ORV-0001" | packets=0 | - | 3
'

uptime_s() { cut -d' ' -f1 /proc/uptime; }
seconds_since() { awk -v a="$1" -v b="$(uptime_s)" 'BEGIN { printf "%.2f", b - a }'; }
trim() {
    s=$1
    s=${s#"${s%%[! ]*}"}
    printf '%s' "${s%"${s##*[! ]}"}"
}

# Waits up to $2 tenths of a second for path $1 to exist (or, with "!", to go).
wait_for() {
    n=0
    case $1 in
    !*) while [ -e "${1#!}" ]; do n=$((n + 1)); [ $n -gt "$2" ] && return 1; sleep 0.1; done ;;
    *) while [ ! -e "$1" ]; do n=$((n + 1)); [ $n -gt "$2" ] && return 1; sleep 0.1; done ;;
    esac
    return 0
}

status_value() { sed -n "s/^$1=//p" "$BOARD_DIR/status" 2>/dev/null; }

board_start() {
    rm -rf "$BOARD_DIR"
    mkdir -p "$BOARD_DIR"
    # shellcheck disable=SC2086
    $BOARD run --state "$BOARD_DIR" $1 > "$BOARD_DIR/stderr" 2>&1 &
    BOARD_PID=$!
}

# SIGTERM, then at most 3 s before SIGKILL; then the host side's nodes must go.
board_stop() {
    [ -n "$BOARD_PID" ] || return 0
    kill -TERM "$BOARD_PID" 2>/dev/null
    n=0
    while kill -0 "$BOARD_PID" 2>/dev/null; do
        n=$((n + 1))
        if [ $n -gt 30 ]; then
            echo "  board| did not stop within 3 s of SIGTERM; killed"
            kill -KILL "$BOARD_PID" 2>/dev/null
            break
        fi
        sleep 0.1
    done
    wait "$BOARD_PID" 2>/dev/null
    BOARD_PID=
    wait_for '!/dev/ttyACM0' 30 || echo "  board| /dev/ttyACM0 still there after the board stopped"
    wait_for '!/dev/hidraw0' 30 || echo "  board| /dev/hidraw0 still there after the board stopped"
}

# Asks the board to write its memory and status now (SIGUSR1) and waits for it.
board_dump() {
    before=$(status_value dumps)
    kill -USR1 "$BOARD_PID" 2>/dev/null || return 1
    n=0
    while [ "$(status_value dumps)" = "$before" ]; do
        n=$((n + 1))
        [ $n -gt 30 ] && return 1
        sleep 0.1
    done
    return 0
}

# The failing check's context: orv-update's output, the board's record.
context() {
    name=$1
    echo "  $name| orv-update${ARGS:+ $ARGS} as $USER_NAME: exit $STATUS after $RUN_SECONDS s"
    sed "s/^/  $name| stdout: /" "$WORK/out" | tail -n 12
    sed "s/^/  $name| stderr: /" "$WORK/err" | tail -n 8
    if [ -f "$BOARD_DIR/log" ]; then
        sed "s/^/  $name| board: /" "$BOARD_DIR/log" | tail -n 25
        sed "s/^/  $name| board stderr: /" "$BOARD_DIR/stderr" | tail -n 5
        echo "  $name| board status: $(tr '\n' ' ' < "$BOARD_DIR/status" 2>/dev/null)"
    fi
}

# What the board saw last, on the result line itself.
board_saw() {
    [ -f "$BOARD_DIR/log" ] || { echo "no board"; return; }
    tail -n 1 "$BOARD_DIR/log" | cut -c 11-
}

# stdout goes through "ts -s": each line carries its time since the start, so
# that a failure shows where orv-update spent its time.
run_update() {
    t0=$(uptime_s)
    {
        if [ "$USER_NAME" = root ]; then
            # shellcheck disable=SC2086
            timeout 60 $UPDATE $ARGS 2> "$WORK/err" < /dev/null
        else
            timeout 60 su -s /bin/sh "$USER_NAME" -c "exec $UPDATE $ARGS" 2> "$WORK/err" < /dev/null
        fi
        echo $? > "$WORK/status"
    } | ts -s '%.s' > "$WORK/out"
    STATUS=$(cat "$WORK/status")
    RUN_SECONDS=$(seconds_since "$t0")
}

# Checks one row; sets STEP and WHAT on the first failure.
check_row() {
    expect_exit=$1 expect_output=$2 expect_status=$3 expect_memory=$4 limit=$5
    if [ "$STATUS" != "$expect_exit" ]; then
        STEP=exit WHAT="expected exit $expect_exit, got $STATUS"
        return 1
    fi
    cat "$WORK/out" "$WORK/err" > "$WORK/all"
    old_ifs=$IFS
    IFS=';'
    set -f
    for want in $expect_output; do
        IFS=$old_ifs
        case $want in
        !*)
            if grep -qF -- "${want#!}" "$WORK/all"; then
                STEP=output WHAT="printed \"${want#!}\""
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
    if awk -v a="$RUN_SECONDS" -v b="$limit" 'BEGIN { exit !(a > b) }'; then
        STEP=time WHAT="orv-update took $RUN_SECONDS s, more than $limit s"
        return 1
    fi
    if [ "$expect_status" != "-" ] || [ "$expect_memory" != "-" ]; then
        if [ -z "$BOARD_PID" ] || ! board_dump; then
            STEP=board WHAT="the board did not write its memory and status"
            return 1
        fi
    fi
    if [ "$expect_status" != "-" ]; then
        IFS=';'
        for pair in $expect_status; do
            IFS=$old_ifs
            key=${pair%%=*}
            if [ "$(status_value "$key")" != "${pair#*=}" ]; then
                STEP=board WHAT="board status $key is \"$(status_value "$key")\", expected \"${pair#*=}\""
                return 1
            fi
        done
        IFS=$old_ifs
    fi
    case $expect_memory in
    -) ;;
    untouched)
        if ! cmp -s "$BOARD_DIR/initial.bin" "$BOARD_DIR/memory.bin"; then
            STEP=memory WHAT="program memory changed although nothing was to be written"
            return 1
        fi
        ;;
    image | image:*)
        file=
        [ "$expect_memory" = image ] || file=${expect_memory#image:}
        # shellcheck disable=SC2086
        if ! verdict=$($BOARD expect "$BOARD_DIR/memory.bin" $file 2>&1); then
            STEP=memory WHAT="$verdict"
            return 1
        fi
        MEMORY_NOTE=$verdict
        ;;
    esac
    return 0
}

mkdir -p "$WORK"
stage_start=$(uptime_s)
# The table on descriptor 3, so that nothing in a row can read it from stdin.
while IFS='|' read -r name board wait_node setup user args expect_exit output status memory limit <&3; do
    name=$(trim "$name")
    [ -n "$name" ] || continue
    case $ONLY in
    ,,) ;;
    *",$name,"*) ;;
    *) continue ;;
    esac
    board=$(trim "$board") wait_node=$(trim "$wait_node") setup=$(trim "$setup") USER_NAME=$(trim "$user")
    ARGS=$(trim "$args") expect_exit=$(trim "$expect_exit") output=$(trim "$output") status=$(trim "$status")
    memory=$(trim "$memory") limit=$(trim "$limit")
    [ "$ARGS" = "-" ] && ARGS=
    STEP= WHAT= MEMORY_NOTE= STATUS= RUN_SECONDS=0
    : > "$WORK/out"
    : > "$WORK/err"
    t_row=$(uptime_s)

    if [ "$board" != "=" ]; then
        board_stop
        rm -rf "$BOARD_DIR"
        if [ "$board" != none ]; then
            [ "$board" = "-" ] && board=
            board_start "$board"
        fi
    fi
    case $wait_node in
    tty) node=/dev/ttyACM0 ;;
    hidraw) node=/dev/hidraw0 ;;
    *) node= ;;
    esac
    # As a user plugs the board in first: the host's node must be there.
    if [ -n "$node" ] && ! wait_for "$node" 50; then
        STEP=plug WHAT="$node did not appear within 5 s of starting the board"
    elif [ "$setup" != "-" ] && ! out=$(eval "$setup" 2>&1); then
        STEP=setup WHAT="$setup: $out"
    else
        run_update
        check_row "$expect_exit" "$output" "$status" "$memory" "$limit"
    fi
    row_seconds=$(seconds_since "$t_row")
    if [ -z "$STEP" ]; then
        detail="orv-update exit $STATUS in $RUN_SECONDS s"
        [ -n "$MEMORY_NOTE" ] && detail="$detail; $MEMORY_NOTE"
        [ -n "$VERBOSE" ] && context "$name"
        echo "SCENARIO $name PASS $row_seconds $detail"
    else
        context "$name"
        echo "SCENARIO $name FAIL $row_seconds step=$STEP: $WHAT; orv-update exit $STATUS in $RUN_SECONDS s; board saw last: $(board_saw)"
    fi
done 3<<EOF
$TABLE
EOF
board_stop
echo "ORV-VM: scenarios took $(seconds_since "$stage_start") s"
