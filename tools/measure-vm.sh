#!/usr/bin/env bash
# Timings on the real Linux USB stack in the VM of tests/usb, printed and never
# asserted: the bundled update with a minimal C host, the static orv-update and
# the libudev one, as ratios to the C host, and what an idle --watch costs.
#   tools/measure-vm.sh [--rounds N] [--idle SECONDS]   (defaults: 5, 60)
set -euo pipefail
cd "$(dirname "$0")/.."

tools/deps.sh native vm
cmake --preset usb-vm >/dev/null
cmake --build --preset usb-vm
cmake --preset linux >/dev/null
cmake --build --preset linux --target orv-update
exec python3 tests/usb/vm_measure.py --build build/usb-vm --dynamic build/linux/app/cli/orv-update "$@"
