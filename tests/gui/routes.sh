#!/usr/bin/env bash
# Routes, deep links through the registered scheme handler (gio open), the global shortcut
# (xdotool), the navigation policies and the console commands' guards in the real companion,
# against the web service simulator's console. Arguments: build folder, source folder.
set -uo pipefail
build=$1
src=$2
out=$(mktemp)
"$build/sim/service-sim" --port 0 >"$out" 2>/dev/null &
sim=$!
cleanup() {
  kill "$sim" 2>/dev/null || true
  rm -f "$out"
}
trap cleanup EXIT
for _ in $(seq 1 300); do
  grep -q SERVICE-SIM-READY "$out" && break
  sleep 0.1
done
port=$(sed -n 's/.*SERVICE-SIM-READY {"port":\([0-9]*\)}.*/\1/p' "$out")
[ -n "$port" ] || { echo "FAIL: the web service simulator did not start"; exit 1; }
export VMR_TEST_CONSOLE="http://127.0.0.1:$port"
log=$(mktemp)
trap 'cleanup; rm -f "$log"' EXIT
rc=0
"$src/tests/gui/programs/run-under-xvfb.sh" 170 "$build/gui/gui_routes" 2>&1 | tee "$log" || rc=$?
[ "$rc" -eq 0 ] || exit "$rc"
# Exactly one refusal line: the console's link to the local page. The local page's own moves
# to a fragment of itself are no navigations.
refusals=$(grep -c '^\[shell\] 拦下了一次跳转：vmr-app$' "$log" || true)
[ "$refusals" -eq 1 ] || { echo "FAIL: $refusals refusal lines for the local page, want 1"; exit 1; }
