#!/bin/sh
# Peak memory of orv-update against the size of the firmware file it loads:
# the largest resident set of whole runs on a generated HEX of about 50 MB,
# as a ratio to the file's size. Prints the ratios; asserts nothing.
#
#   bench/peak_memory.sh [build/linux/app/cli/orv-update] [data bytes]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$here/build/linux/app/cli/orv-update}
bytes=${2:-18000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/tools/gen_firmware_hex.py" --size "$bytes" --out "$work/big.hex"
size=$(stat -c %s "$work/big.hex")
peak() {
    /usr/bin/time -f %M -o "$work/rss" "$program" --quiet "$@" "$work/big.hex" >/dev/null 2>&1 || true
    echo $(( $(tail -n 1 "$work/rss") * 1024 ))
}
for run in "update:" "simulate:--simulate --fast" "verify:--simulate --fast --verify"; do
    name=${run%%:*}
    # shellcheck disable=SC2086
    rss=$(peak ${run#*:})
    awk -v n="$name" -v r="$rss" -v s="$size" \
        'BEGIN { printf "%-9s file %d bytes, peak RSS %d bytes, ratio %.2f\n", n, s, r, r / s }'
done
