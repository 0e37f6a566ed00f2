#!/usr/bin/env bash
# The settings view of the real program checks for an update against the web-service
# simulator's update server (ephemeral port) with the simulated core as its core.
# Arguments: build folder, source folder.
set -euo pipefail
build=$1
export VMR_CORE_BIN="$build/sim/vmr-core"
coproc SIM { exec "$build/sim/service-sim" --port 0 --exit-on-eof; }
ready=""
read -r -t 20 ready <&"${SIM[0]}" || true
case "$ready" in
  SERVICE-SIM-READY*) ;;
  *) echo "FAIL: the web service simulator did not start"; exit 1 ;;
esac
port=$(printf '%s' "${ready#SERVICE-SIM-READY }" | sed -E 's/.*"port":([0-9]+).*/\1/')
key=$(tr -d '\n' < "$build/sim/update-key/velmora-update.pub.b64")
rc=0
"$2/tests/gui/programs/run-under-xvfb.sh" 170 "$build/gui/gui_update_check" \
  "http://127.0.0.1:$port/desktop/stable/latest.json" "$key" || rc=$?
# Closing its standard input ends the simulator.
sim_pid=$SIM_PID
eval "exec ${SIM[1]}>&-"
wait "$sim_pid" 2>/dev/null || true
exit "$rc"
