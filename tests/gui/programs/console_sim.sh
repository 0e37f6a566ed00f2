# Sourced by GUI tests that need the web-service simulator. Each simulator started here ends
# within a second after the sourcing process does (its standard input closes), so a test that
# ends in any way leaves none behind.
#
# Usage: start_service_sim <build folder> <port> [service-sim options...]
#          Starts the simulator on 127.0.0.1:<port> (0: a free port the system picks) and
#          waits for its ready line; sets SERVICE_SIM_PID, SERVICE_SIM_PORT and SERVICE_SIM_URL.
#          Its standard error goes to $SERVICE_SIM_ERR when that names a file.
#        stop_service_sim   (ends the simulator started last and waits for it)
#        start_console_sim <build folder> [service-sim options...]
#          The same on the build's console address, so that the real companion's console
#          monitor finds the console at start and (with no stored session) the main window stays
#          on its local page in the signed-out view instead of giving way to the local window.
#          ctest runs these tests one at a time (the port is the build's); while the previous
#          test's simulator still holds the port, the start is tried again.
#        new_stored_session
#          Makes a signed-in session at the simulator started last and prints it in the form
#          the companion stores it.
#        run_against_console <build folder> <source folder> <program name> <log file>
#          Starts a simulator on a free port as the console (VMR_TEST_CONSOLE), runs
#          <build>/gui/<program name> under Xvfb with its output shown and kept in the log file,
#          and returns the program's exit status; the caller stops the simulator.
#        console_test_log
#          Sets `log` to a new temporary file; when the script ends the simulator is stopped
#          and the file removed.
#        console_url <build folder>   (prints the build's console address)
#        wait_port_free <port>   (for tests that bind the console port themselves)
. "$(dirname "${BASH_SOURCE[0]}")/wait.sh"

console_url() {
  sed -n 's/^VMR_CONSOLE_URL:[A-Z]*=//p' "$1/CMakeCache.txt"
}

console_test_log() {
  log=$(mktemp)
  trap 'stop_service_sim; rm -f "$log"' EXIT
}

run_against_console() {
  local build=$1 src=$2 program=$3 log=$4 rc=0
  start_service_sim "$build" 0 || { echo "FAIL: the web service simulator did not start"; return 1; }
  VMR_TEST_CONSOLE="$SERVICE_SIM_URL" "$src/tests/gui/programs/run-under-xvfb.sh" 170 "$build/gui/$program" 2>&1 |
    tee "$log" || rc=$?
  return "$rc"
}

start_service_sim() {
  local build=$1 port=$2 out owner=$$ ready=""
  shift 2
  out=$(mktemp)
  "$build/sim/service-sim" --port "$port" --exit-on-eof "$@" \
    < <(while kill -0 "$owner" 2>/dev/null; do sleep 1; done) >"$out" 2>"${SERVICE_SIM_ERR:-/dev/null}" &
  SERVICE_SIM_PID=$!
  if wait_until --alive "$SERVICE_SIM_PID" 30 grep -q '^SERVICE-SIM-READY' "$out"; then
    ready=$(grep -m1 '^SERVICE-SIM-READY' "$out")
  fi
  rm -f "$out"
  SERVICE_SIM_PORT=$(sed -nE 's/^SERVICE-SIM-READY .*"port":([0-9]+).*/\1/p' <<<"$ready")
  if [ -z "$SERVICE_SIM_PORT" ]; then
    stop_service_sim
    return 1
  fi
  SERVICE_SIM_URL="http://127.0.0.1:$SERVICE_SIM_PORT"
}

new_stored_session() {
  local tokens
  tokens=$(curl -s -X POST "$SERVICE_SIM_URL/__admin/session/create")
  python3 -c 'import json,sys; t=json.load(sys.stdin); print(json.dumps({"refresh_token":t["refresh_token"],"session_id":t["session_id"]},separators=(",",":")))' \
    <<<"$tokens" 2>/dev/null || { echo "console_sim: no session from the simulator: $tokens" >&2; return 1; }
}

stop_service_sim() {
  if [ -n "${SERVICE_SIM_PID:-}" ]; then
    kill "$SERVICE_SIM_PID" 2>/dev/null || true
    wait "$SERVICE_SIM_PID" 2>/dev/null || true
    SERVICE_SIM_PID=
  fi
}

start_console_sim() {
  local build=$1 url port
  shift
  url=$(console_url "$build")
  port=$(sed -nE 's#^[a-z]+://[^/:]+:([0-9]+).*#\1#p' <<<"$url")
  if [ -z "$port" ]; then
    echo "console_sim: the console address '$url' names no loopback port" >&2
    return 1
  fi
  # While the port is still held by the previous test's simulator, the start is tried again.
  wait_until --every 0.2 10 start_service_sim "$build" "$port" "$@" && return 0
  echo "console_sim: the simulator did not start on port $port" >&2
  return 1
}

# True when nothing listens on TCP <port> of this network namespace.
port_free() {
  local hex
  hex=$(printf '%04X' "$1")
  ! awk -v p=":$hex" 'FNR > 1 && substr($2, length($2) - 4) == p && $4 == "0A" { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# Waits until nothing listens on TCP <port> of this network namespace any more (up to 60 s):
# the simulator of the test before this one ends a moment after that test did.
wait_port_free() {
  wait_until 60 port_free "$1" && return 0
  echo "console_sim: port $1 is still in use" >&2
  return 1
}
