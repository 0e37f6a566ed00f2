# Sourced by GUI tests that run the real companion: the web-service simulator answers on the
# build's console address, so that the console monitor finds the console at start and (with no
# stored session) the main window stays on its local page in the signed-out view instead of
# giving way to the local window. The simulator ends within a second after the sourcing
# process does (its standard input closes). ctest runs these tests one at a time (the port is
# the build's).
# Usage: start_console_sim <build folder>
#        console_url <build folder>   (prints the build's console address)
#        wait_port_free <port>   (for tests that bind the console port themselves)
console_url() {
  sed -n 's/^VMR_CONSOLE_URL:[A-Z]*=//p' "$1/CMakeCache.txt"
}

start_console_sim() {
  local build=$1 url port out owner=$$
  url=$(console_url "$build")
  port=$(sed -nE 's#^[a-z]+://[^/:]+:([0-9]+).*#\1#p' <<<"$url")
  if [ -z "$port" ]; then
    echo "console_sim: the console address '$url' names no loopback port" >&2
    return 1
  fi
  out=$(mktemp)
  for _ in $(seq 1 50); do
    "$build/sim/service-sim" --port "$port" --exit-on-eof \
      < <(while kill -0 "$owner" 2>/dev/null; do sleep 1; done) >"$out" 2>/dev/null &
    local pid=$!
    for _ in $(seq 1 50); do
      if grep -q '^SERVICE-SIM-READY' "$out"; then
        rm -f "$out"
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    # The port is still held by the previous test's simulator: try again.
    kill "$pid" 2>/dev/null || true
    sleep 0.2
  done
  rm -f "$out"
  echo "console_sim: the simulator did not start on port $port" >&2
  return 1
}

# Waits until nothing listens on TCP <port> of this network namespace any more (up to 60 s):
# the simulator of the test before this one ends a moment after that test did.
wait_port_free() {
  local hex
  hex=$(printf '%04X' "$1")
  for _ in $(seq 1 600); do
    if ! awk -v p=":$hex" 'FNR > 1 && substr($2, length($2) - 4) == p && $4 == "0A" { found = 1 } END { exit !found }' \
      /proc/net/tcp /proc/net/tcp6 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "console_sim: port $1 is still in use" >&2
  return 1
}
