#!/usr/bin/env bash
# Headless Chromium inside the USB gadget VM of tests/usb against the simulated
# board. By default the updater page (the wasm build's page folder, driven by
# playwright-core) updates the board with one click and a board that drops off
# mid-write ends with its result text; orv-update's update in the same VM gives
# the time to compare (CTest runs this as usb_vm_browser).
#   tools/browser-vm.sh [--cpus N] [--memory SIZE] [--timeout S]
# With --check, a check page instead: Web Serial's "BL", the bootloader over
# WebHID, Query round trips; the VM's timings are printed.
#   tools/browser-vm.sh --check [--without policy|udevd] [--board-flags=FLAGS] [--cpus N]
set -euo pipefail
cd "$(dirname "$0")/.."

check=
if [ "${1:-}" = --check ]; then
    check=1
    shift
fi
cmake_usb_vm() {
    cmake --preset usb-vm >/dev/null
    cmake --build --preset usb-vm
}
if [ -n "$check" ]; then
    tools/deps.sh browser-vm
    cmake_usb_vm
    exec python3 tests/usb/browser_vm.py --build build/usb-vm "$@"
fi
# The page's core is built with emscripten and the page driven from node.
tools/deps.sh browser-vm web
cmake_usb_vm
python3 tests/usb/browser_setup.py . build/browser-vm/modules
exec python3 tests/usb/browser_vm.py --build build/usb-vm --page build/wasm/app/web/page \
    --playwright build/browser-vm/modules --out build/browser-vm/screenshots "$@"
