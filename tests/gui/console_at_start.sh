#!/usr/bin/env bash
# The console entered at once at start, with a session stored in gnome-keyring (a private D-Bus
# session, its login collection unlocked, in a fresh HOME) and the web service simulator's
# console: the console's link to the local page is refused with its line, and the console stays.
# Arguments: build folder, source folder.
set -uo pipefail
build=$1
src=$2
tmp=$(mktemp -d)
trap 'stop_service_sim; rm -rf "$tmp"' EXIT
. "$src/tests/gui/programs/console_sim.sh"
SERVICE_SIM_ERR="$tmp/sim.err" start_service_sim "$build" 0 || { echo "FAIL: the web service simulator did not start"; exit 1; }
export VMR_TEST_CONSOLE="$SERVICE_SIM_URL"

# A signed-in session at the service, stored in the keyring of the program's private bus.
stored=$(new_stored_session) || { echo "FAIL: no session from the simulator"; exit 1; }
log="$tmp/program.log"
VMR_GUI_SESSION="$stored" bash "$src/tests/gui/programs/run-under-xvfb.sh" 170 "$build/gui/gui_console_at_start" >"$log" 2>&1
rc=$?
cat "$log"
[ $rc -eq 0 ] || exit $rc
# Exactly one refusal line: the console's link to the local page.
refusals=$(grep -c '^\[shell\] 拦下了一次跳转：vmr-app$' "$log" || true)
[ "$refusals" -eq 1 ] || { echo "FAIL: $refusals refusal lines for the local page, want 1"; exit 1; }
