#!/usr/bin/env bash
# Prepares a Wine prefix with the virtual ORV board's bus driver (orvboard.sys)
# installed as the root device root\orvboard, from nothing if need be.
#
#   tools/wine-board-prefix.sh [--build DIR] PREFIX
#
#   --build DIR  the windows build tree holding sim/wine_hid/ (default:
#                build/windows under the repository)
#
# A new prefix is made with wineboot, its windows are kept from a window
# manager (as tools/gui-test.sh does), and the driver is installed with
# orv-board-install.exe. Running it again is cheap: it reinstalls only when the
# driver or its INF changed. It returns once the prefix's wineserver has ended,
# so the driver loads afresh at the next Wine start.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/windows
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    -*) echo "wine-board-prefix.sh: unknown option '$1'" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || { echo "usage: tools/wine-board-prefix.sh [--build DIR] PREFIX" >&2; exit 2; }
prefix=$1
case "$prefix" in /*) ;; *) prefix=$PWD/$prefix ;; esac

board_dir=$build/sim/wine_hid
for f in orvboard.sys orvboard.inf orv-board-install.exe; do
  [ -f "$board_dir/$f" ] || {
    echo "wine-board-prefix.sh: $board_dir/$f is missing; build it with: cmake --build --preset windows --target orv-board-install" >&2
    exit 1
  }
done

wine=${ORV_WINE:-/usr/lib/wine/wine64}
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine || true)
[ -n "$wine" ] || { echo "wine-board-prefix.sh: Wine is not installed (tools/deps.sh windows)" >&2; exit 1; }
wineserver=${wine%/*}/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# Without a display Wine prints errors for the window parts it cannot start.
unset DISPLAY

mkdir -p "$(dirname "$prefix")"
(
  flock -w 300 9 || { echo "wine-board-prefix.sh: $prefix is locked by another run" >&2; exit 1; }
  stamp=$prefix/.orv-board-driver
  want=$(cat "$board_dir/orvboard.sys" "$board_dir/orvboard.inf" | sha256sum | cut -d' ' -f1)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    exit 0
  fi
  if [ ! -f "$prefix/.orv-ready" ]; then
    echo "wine-board-prefix.sh: making $prefix"
    mkdir -p "$prefix"
    "$wine" wineboot -i >/dev/null 2>&1 || true
    "$wineserver" -w 2>/dev/null || true
    touch "$prefix/.orv-ready"
  fi
  "$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
  touch "$prefix/.orv-gui-ready"
  # Every Wine start loads the installed driver and locks its file: put the
  # new one in place while no wineserver runs.
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  cp "$board_dir/orvboard.sys" "$prefix/drive_c/windows/system32/drivers/orvboard.sys"
  # Drive Z: is the Unix root in every prefix.
  windows_dir=Z:${board_dir//\//\\}
  "$wine" "$board_dir/orv-board-install.exe" "$windows_dir\\orvboard.inf" "$windows_dir\\orvboard.sys"
  # Let the server end by itself, so that it saves the installation's registry.
  "$wineserver" -w 2>/dev/null || true
  echo "$want" >"$stamp"
) 9>"$prefix.board.lock"
