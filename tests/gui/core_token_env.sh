#!/usr/bin/env bash
# The external core's token (VMR_CORE_TOKEN) is used, yet it is in the environment of no
# process the companion starts (the web view's helper processes) and no longer readable from
# the companion's own /proc/<pid>/environ.
# Arguments: build folder, source folder.
set -euo pipefail
if [ -z "${DISPLAY:-}" ]; then exec timeout -k 10 170 bash "$(dirname "${BASH_SOURCE[0]}")/programs/xvfb.sh" --screen 1920x1080 bash "$0" "$@"; fi
build=$1
. "$(dirname "${BASH_SOURCE[0]}")/programs/console_sim.sh" && start_console_sim "$build" || exit 1
. "$(dirname "${BASH_SOURCE[0]}")/programs/private_home.sh"
use_private_home
unset DBUS_SESSION_BUS_ADDRESS VMR_CORE_URL VMR_CORE_TOKEN VMR_CORE_BIN
pid= core=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [ -n "$core" ]; then kill "$core" 2>/dev/null || true; wait "$core" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT

token=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
[ ${#token} -eq 64 ] || fail "could not make a token"

# The core, started by hand as an already running core: it takes the token on standard input.
printf '{"token":"%s"}\n' "$token" |
  VMR_SIM_IGNORE_STDIN=1 VMR_SIM_REQUEST_LOG="$home/requests.log" "$build/sim/vmr-core" serve --token-stdin \
    >"$home/core.out" 2>"$home/core.err" &
core=$!
port=
core_port() {
  port=$(sed -n 's/^VMR-CORE-READY {"port":\([0-9]*\).*/\1/p' "$home/core.out" 2>/dev/null | head -n1)
  [ -n "$port" ]
}
wait_until --every 0.05 10 core_port || fail "the core simulator did not get ready"

VMR_CORE_URL="http://127.0.0.1:$port" VMR_CORE_TOKEN="$token" "$build/velmora-helper" >"$home/run.log" 2>&1 &
pid=$!

# The main window is up (its web process runs) and the status poller has got an answer with
# the token: only then does it ask for the recent events.
up_with_token() {
  xdotool search --onlyvisible --name '^Velmora$' >/dev/null 2>&1 &&
    grep -qx 'GET /v1/events/recent?limit=50' "$home/requests.log" 2>/dev/null
}
waited=0
wait_until --alive "$pid" 30 up_with_token || waited=$?
[ "$waited" -ne 2 ] || fail "the program ended"
xdotool search --onlyvisible --name '^Velmora$' >/dev/null 2>&1 || fail "the main window did not appear"
grep -qx 'GET /v1/events/recent?limit=50' "$home/requests.log" || fail "the core was never reached with the token"
echo "ok: the companion reached the core with the token from VMR_CORE_TOKEN"

# Every process below the companion.
descendants() {
  local p
  for p in $(pgrep -P "$1" || true); do
    echo "$p"
    descendants "$p"
  done
}
procs=$(descendants "$pid")
webkit=0
for p in $procs; do
  comm=$(cat "/proc/$p/comm" 2>/dev/null || true)
  case "$comm" in WebKit*) webkit=$((webkit + 1)) ;; esac
done
[ "$webkit" -ge 1 ] || fail "no WebKit helper process found below the companion ($procs)"

for p in $pid $procs; do
  [ -r "/proc/$p/environ" ] || continue
  comm=$(cat "/proc/$p/comm" 2>/dev/null || true)
  if tr '\0' '\n' <"/proc/$p/environ" | grep -q -e "$token" -e '^VMR_CORE_TOKEN='; then
    fail "process $p ($comm) has the token in its environment"
  fi
done
echo "ok: the token is in the environment of none of $(wc -w <<<"$pid $procs") processes ($webkit WebKit helpers)"
echo "PASS"
