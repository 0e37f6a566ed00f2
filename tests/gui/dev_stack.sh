#!/usr/bin/env bash
# The README's run command (scripts/run-dev.sh, without its build step) brings up the
# companion against both simulators under Xvfb: the companion starts the core simulator,
# hands it its token, takes its ready line, and polls its status. TERM (`kill` from another
# terminal) or INT (Ctrl-C) sent to the script alone reaches the companion, which quits the
# way the tray's quit does (the core is asked to stop and exits); then the script stops the
# web-service simulator and ends, leaving nothing behind.
set -euo pipefail
build=$1
src=$2
home=$(mktemp -d)
# A runtime folder of its own: the single-instance socket of another run is never found.
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
  XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export BUILD_DIR="$build"
unset DISPLAY WAYLAND_DISPLAY VMR_CORE_URL VMR_CORE_TOKEN || true
. "$src/tests/gui/programs/console_sim.sh"

stack=""
# Whatever happens, nothing of a stack's session outlives the test.
trap 'if [ -n "$stack" ]; then kill -KILL -- "-$stack" 2>/dev/null || true; fi; rm -rf "$home"' EXIT

# run_stack <signal> <its number> <the script's exit code after it>
run_stack() {
  local signal=$1 number=$2 want=$3
  local log="$home/$signal-core-requests.log" out="$home/$signal-stack.log"
  fail() {
    echo "FAIL ($signal): $*"
    sed 's/^/  | /' "$out"
    [ -f "$log" ] && sed 's/^/  core: /' "$log"
    exit 1
  }
  # The development stack takes the console port; the simulator of the test (or the run)
  # before this one may still be ending there.
  wait_port_free 31880
  # Its own session, and the default disposition of INT (a shell ignores INT in the commands it
  # starts in the background; a terminal's Ctrl-C reaches a foreground script that has it).
  VMR_SIM_REQUEST_LOG="$log" env --default-signal=INT setsid bash "$src/scripts/run-dev.sh" --no-build >"$out" 2>&1 &
  stack=$!

  wait_until 60 grep -qs '^GET /v1/status' "$log" || fail "the companion never polled the simulated core"
  grep -q '^START ' "$log" || fail "the core was not started"
  grep -qE '^TOKEN hex64 sha256:[0-9a-f]{64}$' "$log" || fail "the core got no token"
  echo "companion runs with the simulated core ready:"
  grep -m3 -E '^(START|GET /v1/status)' "$log" | sed 's/^/  /'
  local core_pid
  core_pid=$(awk '/^START /{print $2}' "$log" | tail -1)

  # The signal to the script alone.
  kill -s "$signal" "$stack"
  local rc=0
  timeout 60 tail --pid="$stack" -f /dev/null || fail "run-dev.sh was still running 60 s after $signal"
  wait "$stack" || rc=$?
  [ "$rc" -eq "$want" ] || fail "run-dev.sh ended with $rc after $signal, want $want"
  grep -qx "\\[shell\\] 收到信号 $number，按“退出”处理" "$out" || fail "the companion did not get the $signal"
  grep -q '^POST /v1/shutdown$' "$log" || fail "the companion did not ask the core to stop"
  grep -q '^EXIT 0$' "$log" || fail "the core did not exit cleanly"
  if grep -q '退出超过 15 秒' "$out"; then fail "the companion's quit reached its 15 s limit"; fi
  wait_until 10 process_ended "$core_pid" || fail "the core simulator $core_pid outlived the stack"
  # Only the stack's own session counts: other programs on the machine may run a simulator too.
  if pgrep -s "$stack" -f "service-sim --port 31880" >/dev/null; then fail "service-sim outlived the stack"; fi
  echo "$signal to run-dev.sh quit the companion through its exit work; the stack stopped cleanly"
  stack=""
}

run_stack TERM 15 143
run_stack INT 2 130
