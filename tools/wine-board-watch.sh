#!/usr/bin/env bash
# Runs the real orv-updater.exe (or another program) under Wine against the
# virtual ORV board, for watching a whole update. Needs an X display for the
# window (or xvfb-run -a in front) and a built windows preset.
#
#   tools/wine-board-watch.sh [--bootloader] [--detached] [-- PROGRAM [ARGS...]]
#
#   --bootloader  the board starts in its bootloader (default: its application on COM5)
#   --detached    the board starts unplugged; type "plug" and Enter to plug it in
#   PROGRAM       default build/windows/app/orv-updater.exe
#
# While the program runs, lines typed here go to the board: plug, unplug,
# status. When the program ends, the board's program memory is compared with
# the bundled firmware.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORV_WINDOWS_BUILD:-$root/build/windows}
prefix=$build/wineprefix-board
# The bundled firmware's version, from the one place it is written.
firmware_version=$(sed -n 's/^set(ORV_BUNDLED_FIRMWARE_VERSION \([0-9.]*\))$/\1/p' "$root/firmware/CMakeLists.txt")
[ -n "$firmware_version" ] || { echo "wine-board-watch.sh: no ORV_BUNDLED_FIRMWARE_VERSION in firmware/CMakeLists.txt" >&2; exit 2; }

if [ "${1:-}" = "--inside" ]; then
  # Inside wine-board-serial.py: the emulator in the background, fed through a FIFO.
  shift
  emulator_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do emulator_args+=("$1"); shift; done
  shift
  work=$(mktemp -d)
  mkfifo "$work/board"
  /usr/lib/wine/wine64 "$build/sim/wine_hid/orv-virtual-board.exe" "${emulator_args[@]}" \
    --compare "$root/firmware/bundled/orv_app_$firmware_version.hex" <"$work/board" &
  emulator=$!
  exec 3>"$work/board"
  # Typed commands reach the board while the program runs.
  if [ -t 0 ]; then
    (while IFS= read -r line; do echo "$line" >&3; done) &
    typist=$!
  else
    typist=
  fi
  status=0
  /usr/lib/wine/wine64 "$@" || status=$?
  [ -n "$typist" ] && kill "$typist" 2>/dev/null || true
  echo quit >&3
  exec 3>&-
  wait "$emulator" || status=$?
  rm -rf "$work"
  exit $status
fi

emulator_args=(--serial)
while [ $# -gt 0 ]; do
  case "$1" in
    --bootloader) bootloader=1; shift ;;
    --detached) emulator_args+=(--detached); shift ;;
    --) shift; break ;;
    *) echo "wine-board-watch.sh: unknown option '$1'" >&2; exit 2 ;;
  esac
done
[ -n "${bootloader:-}" ] || emulator_args+=(--application)
[ $# -gt 0 ] || set -- "$build/app/orv-updater.exe"

"$root/tools/wine-board-prefix.sh" --build "$build" "$prefix"
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all}
status=0
python3 "$root/tools/wine-board-serial.py" --prefix "$prefix" -- \
  "$0" --inside "${emulator_args[@]}" -- "$@" || status=$?
/usr/lib/wine/wineserver -w 2>/dev/null || true
exit $status
