#!/usr/bin/env bash
# Builds and runs every test: natively, under ASan+UBSan, under TSan, as
# Windows executables under Wine, and the web page in WebAssembly under node
# and headless Chromium.   tools/test-all.sh [preset ...]
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(linux linux-asan linux-tsan windows wasm)

tools/deps.sh native windows gui vm package web browser-vm

jobs=$(nproc)
failed=()
for p in "${presets[@]}"; do
  echo "=== $p: configure and build"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  echo "=== $p: test"
  ctest --preset "$p" -j "$jobs" || failed+=("$p")
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED presets: ${failed[*]}"
  exit 1
fi
echo "All presets passed: ${presets[*]}"
