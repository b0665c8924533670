#!/usr/bin/env bash
# Builds orv-update and runs one whole firmware update against the simulated
# board, in real time (about six seconds). Extra arguments go to orv-update,
# e.g. tools/demo.sh --fast, or tools/demo.sh --hex my_firmware.hex
set -euo pipefail
cd "$(dirname "$0")/.."

tools/deps.sh native
cmake --preset linux >/dev/null
cmake --build --preset linux --target orv-update
exec build/linux/app/cli/orv-update --simulate "$@"
