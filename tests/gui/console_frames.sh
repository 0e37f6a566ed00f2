#!/usr/bin/env bash
# A frame of another site inside the console loads untouched (no system opener, no refusal
# line), while top-level links to that site still go to the system opener, in the real companion
# against the web service simulator's console. Arguments: build folder, source folder.
set -uo pipefail
build=$1
src=$2
out=$(mktemp)
log=$(mktemp)
"$build/sim/service-sim" --port 0 >"$out" 2>/dev/null &
sim=$!
cleanup() {
  kill "$sim" 2>/dev/null || true
  rm -f "$out" "$log"
}
trap cleanup EXIT
for _ in $(seq 1 300); do
  grep -q SERVICE-SIM-READY "$out" && break
  sleep 0.1
done
port=$(sed -n 's/.*SERVICE-SIM-READY {"port":\([0-9]*\)}.*/\1/p' "$out")
[ -n "$port" ] || { echo "FAIL: the web service simulator did not start"; exit 1; }
export VMR_TEST_CONSOLE="http://127.0.0.1:$port"
rc=0
"$src/tests/gui/programs/run-under-xvfb.sh" 170 "$build/gui/gui_console_frames" 2>&1 | tee "$log" || rc=$?
[ "$rc" -eq 0 ] || exit "$rc"
# Neither the frame nor the refused links write a refusal line.
refusals=$(grep -c '拦下了一次跳转' "$log" || true)
[ "$refusals" -eq 0 ] || { echo "FAIL: $refusals refusal line(s), want none"; exit 1; }
