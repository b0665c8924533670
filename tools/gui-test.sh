#!/usr/bin/env bash
# Runs a command on a private Xvfb display, for tests of real windows under
# Wine. Xvfb picks a free display itself (-displayfd), so parallel runs do not
# collide.
#
#   gui-test.sh [--prefix DIR --wine-run PATH] [--shots DIR] -- command [args...]
#
#   --prefix DIR  WINEPREFIX for the command, made with the launcher given by
#                 --wine-run (cmake/wine-run) on first use. Its windows are
#                 not handed to a window manager: with none running, Wine
#                 would wait two seconds for one at every window that hides.
#                 The prefix's wineserver is stopped at the end, since a
#                 wineserver outliving its X display breaks the next run.
#   --shots DIR   the command may print "@shot NAME [X Y W H]": the screen (or
#                 that rectangle of it) is saved as DIR/NAME.png and "ok" is
#                 written to the command's stdin. Other output passes through.
set -euo pipefail

prefix=
wine_run=
shots=
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) prefix=$2; shift 2 ;;
    --wine-run) wine_run=$2; shift 2 ;;
    --shots) shots=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "gui-test.sh: unknown option '$1'" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "gui-test.sh: no command" >&2; exit 2; }

if [ -n "$prefix" ] && [ ! -f "$prefix/.orv-gui-ready" ]; then
  [ -n "$wine_run" ] || { echo "gui-test.sh: --prefix needs --wine-run" >&2; exit 2; }
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$prefix/.orv-gui-ready" ]; then
      export WINEPREFIX=$prefix
      "$wine_run" --init
      "$wine_run" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null
      /usr/lib/wine/wineserver -w 2>/dev/null || true
      touch "$prefix/.orv-gui-ready"
    fi
  ) 9>"$prefix.gui.lock"
fi

work=$(mktemp -d)
xvfb_pid=
cleanup() {
  if [ -n "$prefix" ]; then
    WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  fi
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
# A second or less, but much longer on a loaded machine.
for _ in $(seq 600); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { echo "gui-test.sh: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
display=$(head -n1 "$work/display")
[ -n "$display" ] || { echo "gui-test.sh: Xvfb reported no display within 60 s" >&2; exit 1; }
export DISPLAY=:$display
[ -n "$prefix" ] && export WINEPREFIX=$prefix

if [ -z "$shots" ]; then
  "$@"
  exit $?
fi

mkdir -p "$shots"
mkfifo "$work/to_command"
"$@" <"$work/to_command" >"$work/from_command" 2>&1 &
command_pid=$!
exec 4>"$work/to_command"
status=0
# Follow the output as it grows; the command waits for each answer.
while IFS= read -r line; do
  line=${line%$'\r'}
  case "$line" in
    "@shot "*)
      read -r _ name x y w h <<<"$line"
      if [ -n "${h:-}" ]; then
        import -display "$DISPLAY" -window root -crop "${w}x${h}+${x}+${y}" +repage "$shots/$name.png"
      else
        import -display "$DISPLAY" -window root "$shots/$name.png"
      fi
      echo "screenshot: $shots/$name.png"
      echo ok >&4
      ;;
    *) printf '%s\n' "$line" ;;
  esac
done < <(tail -n +1 -f --pid="$command_pid" "$work/from_command")
wait "$command_pid" || status=$?
exec 4>&-
exit $status
