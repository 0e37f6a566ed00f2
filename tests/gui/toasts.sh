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

# A signed-in session at the service, in the form the companion stores it.
tokens=$(curl -s -X POST "$VMR_TEST_CONSOLE/__admin/session/create")
stored=$(python3 -c 'import json,sys; t=json.load(sys.stdin); print(json.dumps({"refresh_token":t["refresh_token"],"session_id":t["session_id"]},separators=(",",":")))' <<<"$tokens") ||
  { echo "FAIL: no session from the simulator: $tokens"; exit 1; }

export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" XDG_CONFIG_HOME="$tmp/config"
export XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export NO_AT_BRIDGE=1 GTK_A11Y=none MESA_SHADER_CACHE_DISABLE=true
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
export VMR_XVFB="$(dirname "${BASH_SOURCE[0]}")/programs/xvfb.sh"
timeout -k 10 170 dbus-run-session -- bash -c '
  set -e
  eval "$(printf somepass | gnome-keyring-daemon --unlock --components=secrets)"
  printf "%s" "$1" | secret-tool store --label=Velmora service velmora-desktop-shell user desktop-session
  [ "$(secret-tool lookup service velmora-desktop-shell user desktop-session)" = "$1" ]
  bash "$VMR_XVFB" "$0"
' "$build/gui/gui_toasts" "$stored" 2>&1
rc=$?
[ $rc -eq 124 ] && echo "FAIL: the program did not finish within 170 s"
exit $rc
