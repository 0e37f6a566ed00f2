#!/usr/bin/env bash
# Downloads in the real main window under Xvfb with a private D-Bus session bus: files offered by
# the web-service simulator (a real HTTP server on 127.0.0.1) are saved in the XDG Downloads
# folder under safe, numbered names, each announced by a notification.
# Arguments: build folder, source folder.
set -euo pipefail
coproc SIM { exec "$1/sim/service-sim" --port 0 --exit-on-eof 2>/dev/null; }
sim_pid=$SIM_PID
trap 'kill "$sim_pid" 2>/dev/null || true' EXIT
read -r -t 30 line <&"${SIM[0]}"
port=$(sed -n 's/^SERVICE-SIM-READY {"port":\([0-9]*\)}.*/\1/p' <<<"$line")
if [ -z "$port" ]; then echo "FAIL: the web-service simulator did not start: $line" >&2; exit 1; fi
VMR_GUI_DBUS=1 "$2/tests/gui/programs/run-under-xvfb.sh" 170 "$1/gui/gui_downloads" "http://127.0.0.1:$port"
