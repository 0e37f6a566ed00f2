#!/usr/bin/env bash
# The web notification interface and link clicks in both windows of the real companion, against
# the web service simulator's console, with a notification server on a private D-Bus session and
# a recording stand-in for the browser. Arguments: build folder, source folder.
set -uo pipefail
build=$1
src=$2
log=$(mktemp)
. "$src/tests/gui/programs/console_sim.sh"
cleanup() {
  stop_service_sim
  rm -f "$log"
}
trap cleanup EXIT
start_service_sim "$build" 0 || { echo "FAIL: the web service simulator did not start"; exit 1; }
export VMR_TEST_CONSOLE="$SERVICE_SIM_URL"
rc=0
VMR_GUI_DBUS=1 "$src/tests/gui/programs/run-under-xvfb.sh" 170 "$build/gui/gui_page_scripts" 2>&1 | tee "$log" || rc=$?
[ "$rc" -eq 0 ] || exit "$rc"
# Each of the local window's two links outside the scope wrote one line, naming only where it led.
lines=$(grep -c '没有打开链接' "$log" || true)
[ "$lines" -eq 2 ] || { echo "FAIL: $lines line(s) for refused links, want 2"; exit 1; }
grep -q '没有打开链接.*https://elsewhere.example$' "$log" || { echo "FAIL: no line for the link to elsewhere.example"; exit 1; }
if grep -q '没有打开链接.*/out' "$log"; then echo "FAIL: a refused link's line shows its path"; exit 1; fi
echo "OK page scripts in both windows"
