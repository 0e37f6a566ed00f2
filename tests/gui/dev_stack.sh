#!/usr/bin/env bash
# The README's run command (scripts/run-dev.sh, without its build step) brings up the
# companion against both simulators under Xvfb: the companion starts the core simulator,
# hands it its token, takes its ready line, and polls its status; stopping the stack leaves
# no simulator behind.
set -euo pipefail
build=$1
src=$2
home=$(mktemp -d)
log="$home/core-requests.log"
# A runtime folder of its own: the single-instance socket of another run is never found.
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
  XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export BUILD_DIR="$build" VMR_SIM_REQUEST_LOG="$log"
unset DISPLAY WAYLAND_DISPLAY VMR_CORE_URL VMR_CORE_TOKEN || true

# The development stack takes the console port; the console simulator of the test before this
# one may still be ending there.
. "$src/tests/gui/programs/console_sim.sh"
wait_port_free 47880

setsid bash "$src/scripts/run-dev.sh" --no-build >"$home/stack.log" 2>&1 &
stack=$!
stop() {
  kill -TERM -- "-$stack" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$stack" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$stack" 2>/dev/null || true
}
trap 'stop; rm -rf "$home"' EXIT

ok=""
for _ in $(seq 1 600); do
  if [ -f "$log" ] && grep -q '^GET /v1/status' "$log"; then ok=1; break; fi
  sleep 0.1
done
if [ -z "$ok" ]; then
  echo "the companion never polled the simulated core"; cat "$home/stack.log"; [ -f "$log" ] && cat "$log"
  exit 1
fi
grep -q '^START ' "$log"
grep -qE '^TOKEN hex64 sha256:[0-9a-f]{64}$' "$log"
echo "companion runs with the simulated core ready:"
grep -m3 -E '^(START|GET /v1/status)' "$log" | sed 's/^/  /'

stop
# The core ends when its standard input closes with the companion.
core_pid=$(awk '/^START /{print $2}' "$log" | tail -1)
for _ in $(seq 1 100); do kill -0 "$core_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$core_pid" 2>/dev/null; then echo "the core simulator $core_pid outlived the stack"; exit 1; fi
# Only the stack's own session counts: other programs on the machine may run a simulator too.
if pgrep -s "$stack" -f "service-sim --port 47880" >/dev/null; then echo "service-sim outlived the stack"; exit 1; fi
echo "stack stopped cleanly"
