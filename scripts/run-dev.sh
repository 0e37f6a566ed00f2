#!/usr/bin/env bash
# Runs the companion against the simulated services on this machine:
#   1. builds what it runs: the companion, with the console address and the update server of
#      the web-service simulator (127.0.0.1:31880) and the simulator's test update key, and the
#      two simulators (the tests and benchmarks are built by the test command),
#   2. starts the web-service simulator there (console, sign-in API, update manifests),
#   3. runs build/velmora-helper with the simulated core (VMR_CORE_BIN), under Xvfb when no
#      display is available,
#   4. stops the simulator when the companion ends. TERM and INT sent to this script go on to
#      the companion, which quits the way the tray's quit item does; the simulator stops after.
#
# Usage: scripts/run-dev.sh [--no-build] [-- companion arguments...]
# Environment: BUILD_DIR (default: build), SERVICE_SIM_ARGS (extra service-sim options,
# for example "--auto-approve-ms 3000"), CMAKE_ARGS (extra configure options).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
# Below the system's range of ephemeral ports: no socket on a port the system picks holds it.
CONSOLE_PORT=31880
CONSOLE_URL="http://127.0.0.1:${CONSOLE_PORT}"

build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build=0; shift ;;
    --) shift; break ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) break ;;
  esac
done

if [ "$build" -eq 1 ]; then
  bash "$ROOT/scripts/install-deps.sh"
  # shellcheck disable=SC2086
  cmake -S "$ROOT" -B "$BUILD_DIR" -DVMR_CONSOLE_URL="$CONSOLE_URL" \
    -DVMR_UPDATE_ENDPOINT="$CONSOLE_URL/desktop/stable/latest.json" ${CMAKE_ARGS:-}
  # The simulator signs update packages with a test key made in the build tree; the companion
  # is built to verify with that key.
  cmake --build "$BUILD_DIR" --target vmr_update_key
  cmake -S "$ROOT" -B "$BUILD_DIR" \
    -DVMR_UPDATE_PUBKEY="$(cat "$BUILD_DIR/sim/update-key/velmora-update.pub.b64")"
  cmake --build "$BUILD_DIR" -j"$(nproc)" --target velmora-helper vmr-core service-sim
fi

SERVICE_SIM="$BUILD_DIR/sim/service-sim"
CORE_SIM="$BUILD_DIR/sim/vmr-core"
HELPER="$BUILD_DIR/velmora-helper"
for f in "$SERVICE_SIM" "$CORE_SIM" "$HELPER"; do
  if [ ! -x "$f" ]; then
    echo "[run-dev] missing $f (build first, or drop --no-build)" >&2
    exit 1
  fi
done

RUN_DIR="$(mktemp -d "${TMPDIR:-/tmp}/velmora-dev.XXXXXX")"
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$RUN_DIR"
}
trap cleanup EXIT
# Until the companion starts, TERM and INT end the script (the simulator is stopped on the
# way out); from then on they go to the companion (see below).
runner=""
companion_pid=""
signalled=""
on_signal() {
  if [ -z "$runner" ]; then
    [ "$1" = INT ] && exit 130
    exit 143
  fi
  signalled=$1
  if [ -n "$companion_pid" ]; then kill -s "$1" "$companion_pid" 2>/dev/null || true; fi
}
trap 'on_signal INT' INT
trap 'on_signal TERM' TERM

# The web-service simulator; its log lines go to our standard error.
mkfifo "$RUN_DIR/sim.out"
# shellcheck disable=SC2086
"$SERVICE_SIM" --port "$CONSOLE_PORT" ${SERVICE_SIM_ARGS:-} >"$RUN_DIR/sim.out" &
sim_pid=$!
ready=""
if read -r -t 10 ready <"$RUN_DIR/sim.out"; then :; fi
case "$ready" in
  SERVICE-SIM-READY*) echo "[run-dev] web service simulator at $CONSOLE_URL" >&2 ;;
  *)
    echo "[run-dev] the web service simulator did not start (is port $CONSOLE_PORT in use?)" >&2
    exit 1
    ;;
esac

# The companion starts the simulated core itself; with VMR_API_BASE the core registers its
# pairing codes at the simulated service, so approving a sign-in there also pairs the core.
export VMR_CORE_BIN="$CORE_SIM"
export VMR_API_BASE="$CONSOLE_URL"

echo "[run-dev] approve sign-ins at $CONSOLE_URL/device or with:" >&2
echo "[run-dev]   curl -X POST $CONSOLE_URL/__admin/auth/approve -d '{}'" >&2

# The companion runs in the background, so that this script's signal traps run while it does
# (bash holds a trap back until a foreground command ends). Under xvfb-run the companion
# writes its process id first, so that signals reach it rather than xvfb-run.
pid_file="$RUN_DIR/companion.pid"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  xvfb-run -a bash -c 'echo $$ >"$0"; exec "$@"' "$pid_file" "$HELPER" "$@" &
else
  bash -c 'echo $$ >"$0"; exec "$@"' "$pid_file" "$HELPER" "$@" &
fi
runner=$!
pid=""
for _ in $(seq 1 600); do
  pid=$(cat "$pid_file" 2>/dev/null || true)
  [ -n "$pid" ] && break
  kill -0 "$runner" 2>/dev/null || break
  sleep 0.1
done
companion_pid=${pid:-$runner}
echo "[run-dev] the companion runs as process $companion_pid" >&2
# A signal that came while the companion was starting goes to it now.
if [ -n "$signalled" ]; then kill -s "$signalled" "$companion_pid" 2>/dev/null || true; fi

# A trapped signal ends `wait` early: wait again until the companion (and xvfb-run) has ended.
status=0
while :; do
  wait "$runner" && status=0 || status=$?
  kill -0 "$runner" 2>/dev/null || break
done
wait "$runner" && status=0 || status=$?
case "$signalled" in
  INT) exit 130 ;;
  TERM) exit 143 ;;
esac
exit "$status"
