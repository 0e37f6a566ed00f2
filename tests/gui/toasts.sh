#!/usr/bin/env bash
# Every kind of toast of the real program, sent to a notification server on a private D-Bus
# session: the web service simulator is the console and the update server, the core simulator
# is the core, and a session is stored in gnome-keyring on that bus (its login collection
# unlocked, in a fresh HOME). Arguments: build folder, source folder.
set -uo pipefail
build=$1
src=$2
tmp=$(mktemp -d)
trap 'stop_service_sim; rm -rf "$tmp"' EXIT
. "$src/tests/gui/programs/console_sim.sh"
SERVICE_SIM_ERR="$tmp/sim.err" start_service_sim "$build" 0 || { echo "FAIL: the web service simulator did not start"; exit 1; }
export VMR_TEST_CONSOLE="$SERVICE_SIM_URL"
export VMR_TEST_UPDATE_KEY
VMR_TEST_UPDATE_KEY=$(tr -d '\n' < "$build/sim/update-key/velmora-update.pub.b64")
export VMR_CORE_BIN="$build/sim/vmr-core"

# A signed-in session at the service, stored in the keyring of the program's private bus.
stored=$(new_stored_session) || { echo "FAIL: no session from the simulator"; exit 1; }
VMR_GUI_SESSION="$stored" bash "$src/tests/gui/programs/run-under-xvfb.sh" 170 "$build/gui/gui_toasts" 2>&1
