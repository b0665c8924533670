#!/bin/sh
# Timings for tools/measure-vm.sh, run inside the VM by its /init in place of
# the scenarios: reported, never asserted. First the bundled update on a
# fresh board with each program in turn, ROUNDS rounds; then what an idle
# `orv-update --watch` costs with no board over IDLE seconds.
#   measure.sh ROUNDS IDLE PROGRAM...   (PROGRAM: c, static, dynamic)
# One line per measurement:
#   MEASURE update <program> <round> <seconds> exit=<status> packets=<n> violations=<n> memory=<ok|why not>
#   MEASURE idle <program> <seconds> ticks=<utime+stime, 1/100 s> cpu_ns=<n> voluntary=<n> involuntary=<n>

WORK=/tmp/measure
. /vm_boards.sh
ROUNDS=$1
IDLE=$2
shift 2
PROGRAMS=$*

command_of() {
    case $1 in
    c) echo "/bin/minimal-host $2 /dev/hidraw0 /firmware/bundled.hex" ;;
    static) echo /bin/orv-update ;;
    dynamic) echo /bin/orv-update-dynamic ;;
    esac
}

# One bundled update with program $1 on a fresh board, timed from its start
# to its exit, then what the board saw.
measure_update() {
    local program round node n t0 status seconds memory
    program=$1 round=$2
    board_start 1 ""
    BOARDS=1
    n=0
    until node=$(board_node 1 tty); do
        n=$((n + 1))
        if [ $n -gt 50 ]; then
            echo "MEASURE update $program $round - exit=- board has no tty within 5 s"
            boards_stop
            return
        fi
        sleep 0.1
    done
    t0=$(uptime_s)
    # shellcheck disable=SC2046
    timeout 60 $(command_of "$program" "$node") > "$WORK/out" 2>&1 < /dev/null
    status=$?
    seconds=$(seconds_since "$t0")
    memory=$(board_dump 1 && $BOARD expect "$(board_dir 1)/memory.bin" > /dev/null 2>&1 && echo ok)
    echo "MEASURE update $program $round $seconds exit=$status packets=$(status_value 1 packets)" \
        "violations=$(status_value 1 violations) memory=${memory:-differs}"
    [ "$status" = 0 ] || sed "s/^/  $program| /" "$WORK/out" | tail -n 5
    boards_stop
}

# Sums over the process's threads: user+system ticks, CPU nanoseconds,
# voluntary and involuntary context switches.
process_cost() {
    local task ticks ns voluntary involuntary
    ticks=0 ns=0 voluntary=0 involuntary=0
    for task in /proc/"$1"/task/*; do
        ticks=$((ticks + $(awk '{ print $14 + $15 }' "$task/stat")))
        ns=$((ns + $(cut -d' ' -f1 "$task/schedstat")))
        voluntary=$((voluntary + $(awk '$1 == "voluntary_ctxt_switches:" { print $2 }' "$task/status")))
        involuntary=$((involuntary + $(awk '$1 == "nonvoluntary_ctxt_switches:" { print $2 }' "$task/status")))
    done
    echo "$ticks $ns $voluntary $involuntary"
}

measure_idle() {
    local program pid before after
    program=$1
    $(command_of "$program") --watch > "$WORK/out" 2>&1 < /dev/null &
    pid=$!
    sleep 2  # past its start
    before=$(process_cost $pid)
    sleep "$IDLE"
    after=$(process_cost $pid)
    kill -TERM $pid 2>/dev/null
    wait $pid 2>/dev/null
    # shellcheck disable=SC2086
    set -- $before $after
    echo "MEASURE idle $program $IDLE ticks=$(($5 - $1)) cpu_ns=$(($6 - $2)) voluntary=$(($7 - $3))" \
        "involuntary=$(($8 - $4))"
}

mkdir -p "$WORK"
round=1
while [ $round -le "$ROUNDS" ]; do
    for program in $PROGRAMS; do
        measure_update "$program" $round
    done
    round=$((round + 1))
done
for program in $PROGRAMS; do
    [ "$program" = c ] || measure_idle "$program"
done
