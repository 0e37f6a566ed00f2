#!/usr/bin/env bash
# The real main window: closing it only hides it (the program keeps running) and writes its
# geometry to shell.json; shown again in the same run, or after a restart, it opens at that
# position and size. A shell.json that is a link stays one: the save writes its target.
# Arguments: build folder, source folder.
set -euo pipefail
if [ -z "${DISPLAY:-}" ]; then exec timeout -k 10 170 bash "$(dirname "${BASH_SOURCE[0]}")/programs/xvfb.sh" --screen 1920x1080 bash "$0" "$@"; fi
build=$1
. "$(dirname "${BASH_SOURCE[0]}")/programs/console_sim.sh" && start_console_sim "$build" || exit 1
. "$(dirname "${BASH_SOURCE[0]}")/programs/main_window.sh"
. "$(dirname "${BASH_SOURCE[0]}")/programs/private_home.sh"
use_private_home
# An external core address that answers nothing: no core process is started.
export VMR_CORE_URL=http://127.0.0.1:9
unset DBUS_SESSION_BUS_ADDRESS
settings="$XDG_CONFIG_HOME/com.velmora.helper/shell.json"
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT

start() {
  "$build/velmora-helper" >"$home/run.log" 2>&1 &
  pid=$!
}

stop() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}

# The visible main window's id (the title is exactly "Velmora").
wait_main_visible() {
  local waited=0
  wait_until --alive "$pid" 30 main_window_shown || waited=$?
  [ "$waited" -ne 2 ] || fail "the program ended"
  [ "$waited" -eq 0 ] || fail "the main window did not appear"
  main_window_id || true
}

# "x y width height" of a window, from xdotool.
geometry() {
  local out pos size
  out=$(xdotool getwindowgeometry "$1")
  pos=$(sed -n 's/.*Position: \([-0-9]*\),\([-0-9]*\).*/\1 \2/p' <<<"$out")
  size=$(sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p' <<<"$out")
  echo "$pos $size"
}

at_geometry() {
  [ "$(geometry "$1")" = "$2" ]
}

wait_geometry() {
  wait_until 10 at_geometry "$1" "$2" || fail "window geometry is '$(geometry "$1")', expected '$2'"
}

main_window_hidden() { ! main_window_shown; }
wait_hidden() {
  wait_until 10 main_window_hidden || fail "the main window is still visible after closing it"
}

# ---- first run: move and resize the window, then close it
start
id=$(wait_main_visible)
# The program has laid out its window at the starting size before the test moves it.
wait_laid_out "$id" 1280 800 || fail "the main window was not laid out at its starting size"
xdotool windowmove "$id" 210 130
xdotool windowsize "$id" 1100 700
wait_geometry "$id" "210 130 1100 700"
# The move and the resize have reached the program before the window is closed.
wait_laid_out "$id" 1100 700 || fail "the program did not take the new size"
[ ! -e "$settings" ] || fail "shell.json was written before the window was closed"

"$build/gui/gui_close_window" "$id" || fail "could not send the close request"
wait_hidden
# The close is handled once shell.json is written; the program must still run after that.
wait_until 10 test -f "$settings" || fail "closing the main window did not write shell.json"
kill -0 "$pid" 2>/dev/null || fail "closing the main window ended the program"
expected=$'{\n  "autostart": true,\n  "update_channel": "stable",\n  "main_window": {\n    "x": 210.0,\n    "y": 130.0,\n    "width": 1100.0,\n    "height": 700.0,\n    "maximized": false\n  }\n}'
[ "$(cat "$settings"; echo x)" = "${expected}x" ] || { echo "shell.json:"; cat "$settings"; echo; fail "shell.json does not hold the window's geometry"; }
echo "ok: closing hid the window, the program runs on, shell.json holds the geometry"

# ---- the same run, shown again by a second start: where the user left it, not centred again
timeout 60 "$build/velmora-helper" >"$home/second.log" 2>&1 || fail "the second start failed: $(cat "$home/second.log")"
id=$(wait_main_visible)
wait_geometry "$id" "210 130 1100 700"
"$build/gui/gui_close_window" "$id" || fail "could not send the close request"
wait_hidden
stop
# Whatever the second close saved is on disk once the program has ended.
[ "$(cat "$settings"; echo x)" = "${expected}x" ] || { echo "shell.json:"; cat "$settings"; echo; fail "the second close did not keep the window's place"; }
echo "ok: shown again in the same run, the window is where the user left it, and closing keeps that place"

# ---- second run: the window opens where it was
start
id=$(wait_main_visible)
wait_geometry "$id" "210 130 1100 700"
echo "ok: after a restart the main window is at 210,130 with 1100x700"
stop

# ---- a saved position that fits no monitor: centred at the default size
printf '%s' '{"autostart": true, "update_channel": "stable", "main_window": {"x": 5000, "y": 100, "width": 1100, "height": 700}}' >"$settings"
start
id=$(wait_main_visible)
wait_geometry "$id" "320 140 1280 800"
echo "ok: a position off every monitor opens centred at 1280x800"
stop

# ---- a saved size far beyond the screen: limited to the screen, and that is what is saved
printf '%s' '{"autostart": true, "update_channel": "stable", "main_window": {"x": 100, "y": 100, "width": 1e9, "height": 1e9}}' >"$settings"
start
id=$(wait_main_visible)
wait_geometry "$id" "100 100 1920 1080"
wait_laid_out "$id" 1920 1080 || fail "the program did not lay the window out at the screen's size"
"$build/gui/gui_close_window" "$id" || fail "could not send the close request"
# Its size is saved once the close is handled; the whole file is compared below.
wait_until 10 grep -q '"width": 1920.0' "$settings" || true
expected=$'{\n  "autostart": true,\n  "update_channel": "stable",\n  "main_window": {\n    "x": 100.0,\n    "y": 100.0,\n    "width": 1920.0,\n    "height": 1080.0,\n    "maximized": false\n  }\n}'
[ "$(cat "$settings"; echo x)" = "${expected}x" ] || { echo "shell.json:"; cat "$settings"; echo; fail "the saved size was not limited to the screen"; }
echo "ok: a saved 1e9 x 1e9 window opens at 1920x1080 and that size is saved"
stop

# ---- shell.json kept in a dotfiles folder through a relative link: a save writes the link's
# target and the link stays
dotfiles="$home/dotfiles"
mkdir -p "$dotfiles"
printf '%s' '{"autostart": true, "update_channel": "stable", "main_window": {"x": 100, "y": 100, "width": 1100, "height": 700}}' >"$dotfiles/velmora.json"
rm -f "$settings"
ln -s ../../dotfiles/velmora.json "$settings"
start
id=$(wait_main_visible)
wait_geometry "$id" "100 100 1100 700"
wait_laid_out "$id" 1100 700 || fail "the main window was not laid out at its saved size"
xdotool windowmove "$id" 250 160
xdotool windowsize "$id" 1150 720
wait_geometry "$id" "250 160 1150 720"
wait_laid_out "$id" 1150 720 || fail "the program did not take the new size"
"$build/gui/gui_close_window" "$id" || fail "could not send the close request"
wait_hidden
# The close is handled once the new place is saved (read through the link, or from whatever
# replaced it).
wait_until 10 grep -q '"x": 250.0' "$settings" || fail "closing the main window did not save its new place"
[ -L "$settings" ] || fail "shell.json is no longer a link after the save"
[ "$(readlink "$settings")" = "../../dotfiles/velmora.json" ] || fail "the link now points elsewhere: $(readlink "$settings")"
expected=$'{\n  "autostart": true,\n  "update_channel": "stable",\n  "main_window": {\n    "x": 250.0,\n    "y": 160.0,\n    "width": 1150.0,\n    "height": 720.0,\n    "maximized": false\n  }\n}'
[ "$(cat "$dotfiles/velmora.json"; echo x)" = "${expected}x" ] || { echo "velmora.json:"; cat "$dotfiles/velmora.json"; echo; fail "the link's target does not hold the new place"; }
[ "$(ls -A "$dotfiles")" = "velmora.json" ] || fail "the dotfiles folder holds more than the target: $(ls -A "$dotfiles")"
[ "$(ls -A "$(dirname "$settings")")" = "shell.json" ] || fail "the settings folder holds more than the link: $(ls -A "$(dirname "$settings")")"
echo "ok: a linked shell.json stays a link and its target holds the window's new place"
stop
echo "PASS"
