#!/usr/bin/env bash
# The web notification interface and link clicks in both windows of the real companion, against
# the web service simulator's console, with a notification server on a private D-Bus session and
# a recording stand-in for the browser. Arguments: build folder, source folder.
set -uo pipefail
build=$1
src=$2
. "$src/tests/gui/programs/console_sim.sh"
console_test_log
export VMR_GUI_DBUS=1  # the notification server's private bus
run_against_console "$build" "$src" gui_page_scripts "$log" || exit $?
# Each of the local window's two links outside the scope wrote one line, naming only where it led.
lines=$(grep -c '没有打开链接' "$log" || true)
[ "$lines" -eq 2 ] || { echo "FAIL: $lines line(s) for refused links, want 2"; exit 1; }
grep -q '没有打开链接.*https://elsewhere.example$' "$log" || { echo "FAIL: no line for the link to elsewhere.example"; exit 1; }
if grep -q '没有打开链接.*/out' "$log"; then echo "FAIL: a refused link's line shows its path"; exit 1; fi
echo "OK page scripts in both windows"
