#!/bin/sh
# Inside the browser VM's root (the host's, under an overlay): the bundled
# update by orv-update, then the same through the updater page in headless
# Chromium (browser_update.mjs), each on a fresh simulated board, and a board
# that drops off the bus mid-write under the page. One line per scenario:
#   SCENARIO <name> PASS|FAIL <seconds> <detail>
# where seconds are the update's own, from start (orv-update) or the click
# (the page) to its closing line.
PORT=$(cat /orv/port)
export HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin
WORK=/tmp/scenario
DRIVE=/tmp/drive
. /orv/vm_boards.sh
BOARD=/orv/orv-usb-board

# name | program (orv-update, or page) | board flags ("-": none) |
# board status (key=value;...) | memory (image: the bundled firmware, byte
# for byte; "-": no check) | closing line | log lines (";"-separated) |
# the page's progress stages, in this order among those it showed ("-": none) |
# the page's status line after the run, once the board is back ("-": no check)
TABLE='
orv-update    | orv-update | -               | mode=application;lines=BL;query=2;erase=1;reset=1;violations=0;bootloader_enumerations=1;application_boots=1 | image | Success: firmware updated. | Erasing flash...;Verify complete;Firmware update complete. | - | -
page-update   | page       | -               | mode=application;lines=BL;query=2;erase=1;reset=1;violations=0;bootloader_enumerations=1;application_boots=1 | image | Success: firmware updated. | Starting firmware update... | entering-bootloader,waiting-for-bootloader,erasing,writing,verifying,resetting,done | -
page-drop-off | page       | --unplug-at 200 | unplugs=1;packets=201;program=195;reset=0 | - | Failed: Flash programming failed | Starting firmware update...;Flash failed: program | erasing,writing | ORV in bootloader mode - ready.
'

fail() {
    echo "ORV-VM: FAILED: $*"
    for log in /tmp/udevd.log /tmp/server.log /tmp/driver.log; do
        [ -s "$log" ] && grep -v -i 'dbus' "$log" | tail -n 40 | sed "s#^#  $(basename "$log")| #"
    done
    exit 1
}
trim() {
    s=$1
    s=${s#"${s%%[! ]*}"}
    printf '%s' "${s%"${s##*[! ]}"}"
}

. /orv/udev_rule.sh
udevd_start
mkdir -p "$WORK" "$DRIVE"
# The package's rule, installed and removed again before the updates.
udev_rule_check

# The page's scenarios in the table's order, for the driver.
pages=$(printf '%s\n' "$TABLE" | awk -F'|' '{ gsub(/ /, "", $1); gsub(/ /, "", $2) } $2 == "page" { print $1 }')
driver_started() {
    [ -n "$DRIVER" ] && return 0
    python3 /orv/browser_server.py "$PORT" /orv/page /tmp/browser-result 2> /tmp/server.log &
    wait_for 60 test -e /tmp/browser-server-up || fail "the page's server did not start within 60 s"
    echo "ORV-VM: chromium started at $(uptime_s) s"
    out=
    [ -e /orv/out ] && out=/out
    # shellcheck disable=SC2086
    node /orv/browser_update.mjs "$(cat /orv/playwright)" "http://localhost:$PORT/" "$DRIVE" $out -- $pages \
        2> /tmp/driver.log &
    DRIVER=$!
}

# Sets STEP and WHAT on the first failure; SECONDS_TAKEN, CLOSING, LOG.
run_orv_update() {
    local t
    t=$(uptime_s)
    /orv/orv-update > "$WORK/out" 2>&1 < /dev/null
    STATUS=$? SECONDS_TAKEN=$(seconds_since "$t")
    LOG=$(cat "$WORK/out")
    CLOSING=$(tail -n 1 "$WORK/out")
    [ "$STATUS" = 0 ] || { STEP=exit WHAT="orv-update exit $STATUS: $(tail -n 3 "$WORK/out" | tr '\n' ' ')"; }
}
run_page() {
    local result
    driver_started
    result=$DRIVE/$1.result
    rm -f "$result"
    # The go file holds the status line the page must show after its run.
    printf '%s' "$2" > "$DRIVE/$1.go"
    answered() { [ -e "$result" ] || ! kill -0 "$DRIVER"; }
    # The driver's own bounds end a page that hangs first.
    wait_for 480 answered || { STEP=driver WHAT="no result from the driver within 480 s"; return; }
    [ -e "$result" ] || { STEP=driver WHAT="the driver ended: $(grep -v -i dbus /tmp/driver.log | tail -n 5 | tr '\n' ' ')"; return; }
    field() { sed -n "s/^$1=//p" "$result"; }
    LOG=$(cat "$DRIVE/$1.log") CLOSING=$(field closing) SECONDS_TAKEN=$(field seconds)
    LOAD_SECONDS=$(field loadSeconds) STAGES=$(field stages) ENDED_AT=$(field endedAt) AFTER=$(field statusAfter)
    if [ -n "$(field failure)" ]; then
        STEP=page WHAT="$(field failure); status \"$(field status)\"; log: $(printf '%s' "$LOG" | tail -n 4 | tr '\n' '|')"
        return
    fi
    [ -z "$(field errors)" ] || { STEP=page WHAT="the page threw: $(field errors)"; return; }
    # Nothing hangs: the page gives its controls back with nothing left open.
    [ "$(field progressShown)" = false ] || { STEP=page WHAT="the progress bar is still shown"; return; }
    [ "$(field permissionShown)" = false ] || { STEP=page WHAT="a permission request is still shown"; return; }
}

check_log() {
    local old_ifs want
    old_ifs=$IFS
    IFS=';'
    for want in $1; do
        IFS=$old_ifs
        printf '%s\n' "$LOG" | grep -qF -- "$want" || { STEP=log WHAT="no log line with \"$want\""; return 1; }
    done
    IFS=$old_ifs
}
# Where the update's time went, by the board's own log (on the VM's uptime,
# as ENDED_AT, when the page's run ended): its writes (first Program to first
# GetData) and its read-back (first GetData to Reset), or how long after it
# dropped off the bus the page's run ended.
phases() {
    awk -v ended="$ENDED_AT" '{ t = $0; sub(/^\[ */, "", t); sub(/\].*/, "", t) }
        / Program \(first of this session\)/ && p == "" { p = t }
        / GetData \(first of this session\)/ && g == "" { g = t }
        /: packet [0-9]+: Reset$/ && r == "" { r = t }
        /drops off the bus at packet/ && d == "" { d = t }
        END {
            if (p != "" && g != "" && r != "") printf "writes %.1f s, read-back %.1f s", g - p, r - g
            else if (d != "" && ended != "") printf "the run ended %.1f s after the board dropped off", ended - d
        }' "$(board_dir 1)/log" 2>/dev/null
}

# The stages $1 (","-separated) among those the page showed, in that order.
check_stages() {
    local left want
    left=",$STAGES,"
    for want in $(printf '%s' "$1" | tr ',' ' '); do
        case $left in
        *",$want,"*) left=${left#*",$want,"}; left=",$left" ;;
        *) STEP=stages WHAT="the page showed the stages $STAGES: no $want (after those before it in $1)"; return 1 ;;
        esac
    done
}
check_status() {
    local old_ifs pair key
    old_ifs=$IFS
    IFS=';'
    for pair in $1; do
        IFS=$old_ifs
        key=${pair%%=*}
        if [ "$(status_value 1 "$key")" != "${pair#*=}" ]; then
            STEP=board WHAT="board status $key is \"$(status_value 1 "$key")\", expected \"${pair#*=}\""
            return 1
        fi
    done
    IFS=$old_ifs
}

while IFS='|' read -r name program flags status memory closing lines stages after <&3; do
    name=$(trim "$name")
    [ -n "$name" ] || continue
    program=$(trim "$program") flags=$(trim "$flags") status=$(trim "$status") memory=$(trim "$memory")
    closing=$(trim "$closing") lines=$(trim "$lines") stages=$(trim "$stages") after=$(trim "$after")
    [ "$flags" = - ] && flags=
    [ "$after" = - ] && after=
    STEP='' WHAT='' STATUS='' SECONDS_TAKEN='' CLOSING='' LOG='' LOAD_SECONDS='' STAGES='' ENDED_AT='' AFTER='' NOTE=''
    boards_stop
    board_start 1 "$flags"
    BOARDS=1
    if ! wait_for 60 tty_ready; then
        STEP=plug WHAT="the board's /dev/ttyACM0 has no udev properties within 60 s"
    elif [ "$program" = page ]; then
        run_page "$name" "$after"
    else
        run_orv_update
    fi
    if [ -z "$STEP" ] && [ "$CLOSING" != "$closing" ]; then
        STEP=closing WHAT="closing line \"$CLOSING\", expected \"$closing\""
    fi
    [ -z "$STEP" ] && check_log "$lines"
    [ -z "$STEP" ] && [ "$stages" != - ] && check_stages "$stages"
    if [ -z "$STEP" ]; then
        if ! board_dump 1; then
            STEP=board WHAT="the board did not write its memory and status within 30 s"
        else
            check_status "$status"
        fi
    fi
    if [ -z "$STEP" ] && [ "$memory" = image ]; then
        NOTE=$($BOARD expect "$(board_dir 1)/memory.bin" 2>&1) || STEP=memory WHAT="$NOTE"
    fi
    if [ -z "$STEP" ]; then
        detail="$program: $CLOSING"
        [ -n "$LOAD_SECONDS" ] && detail="$detail; page loaded in $LOAD_SECONDS s; stages $STAGES"
        [ -n "$AFTER" ] && detail="$detail; then \"$AFTER\""
        [ -n "$NOTE" ] && detail="$detail; $NOTE"
        spent=$(phases)
        [ -n "$spent" ] && detail="$detail; $spent"
        echo "SCENARIO $name PASS ${SECONDS_TAKEN:-0} $detail"
    else
        # The board's status as it is now, not as its last session left it.
        [ "$STEP" = board ] || board_dump 1
        printf '%s\n' "$LOG" | tail -n 15 | sed "s/^/  $name| /"
        sed 's/^/  board| /' "$(board_dir 1)/log" 2>/dev/null | tail -n 10
        echo "SCENARIO $name FAIL ${SECONDS_TAKEN:-0} step=$STEP: $WHAT; board: $(tr '\n' ';' < "$(board_dir 1)/status" 2>/dev/null)"
    fi
done 3<<EOF
$TABLE
EOF
boards_stop
if [ -n "$DRIVER" ]; then
    n=0
    while kill -0 "$DRIVER" 2>/dev/null; do
        n=$((n + 1))
        [ $n -le 600 ] || fail "the driver did not end within 120 s of the last scenario"
        sleep 0.2
    done
    wait "$DRIVER" || { echo "ORV-VM: the driver failed: $(grep -v -i dbus /tmp/driver.log | tail -n 5 | tr '\n' ' ')"; }
fi
