#!/usr/bin/env bash
# The console's web session in the real companion: a session made at the web service
# simulator is stored in gnome-keyring (a private D-Bus session, its login collection
# unlocked, in a fresh HOME), then the program enters the console with the cookie, with an
# entry ticket, and ends signed out once the session is revoked. Arguments: build folder,
# source folder.
set -uo pipefail
build=$1
src=$2
tmp=$(mktemp -d)
. "$src/tests/gui/programs/console_sim.sh"
cleanup() {
  stop_service_sim
  rm -rf "$tmp"
}
trap cleanup EXIT
start_service_sim "$build" 0 || { echo "FAIL: the web service simulator did not start"; exit 1; }
export VMR_TEST_CONSOLE="$SERVICE_SIM_URL"

# A signed-in session at the service, stored in the keyring of the program's private bus.
stored=$(new_stored_session) || { echo "FAIL: no session from the simulator"; exit 1; }
VMR_GUI_SESSION="$stored" bash "$src/tests/gui/programs/run-under-xvfb.sh" 170 "$build/gui/gui_web_session"
