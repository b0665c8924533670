#!/usr/bin/env bash
# Headless Chromium inside the USB gadget VM of tests/usb against the simulated
# board: Web Serial's "BL", the bootloader over WebHID, Query round trips; the
# VM's timings are printed. Not part of the test command yet.
#   tools/browser-vm.sh [--without policy|udevd] [--cpus N] [--memory SIZE]
set -euo pipefail
cd "$(dirname "$0")/.."

tools/deps.sh browser-vm
cmake --preset usb-vm >/dev/null
cmake --build --preset usb-vm --target orv-usb-board
exec python3 tests/usb/browser_vm.py --build build/usb-vm "$@"
