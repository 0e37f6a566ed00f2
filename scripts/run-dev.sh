#!/usr/bin/env bash
# Runs the companion against the simulated services on this machine:
#   1. builds it with the console address and the update server of the web-service simulator
#      (127.0.0.1:47880) and the simulator's test update key,
#   2. starts the web-service simulator there (console, sign-in API, update manifests),
#   3. runs build/velmora-helper with the simulated core (VMR_CORE_BIN), under Xvfb when no
#      display is available,
#   4. stops the simulator when the companion ends.
#
# Usage: scripts/run-dev.sh [--no-build] [-- companion arguments...]
# Environment: BUILD_DIR (default: build), SERVICE_SIM_ARGS (extra service-sim options,
# for example "--auto-approve-ms 3000"), CMAKE_ARGS (extra configure options).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
CONSOLE_PORT=47880
CONSOLE_URL="http://127.0.0.1:${CONSOLE_PORT}"

build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build=0; shift ;;
    --) shift; break ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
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
  cmake --build "$BUILD_DIR" -j"$(nproc)"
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
trap 'exit 130' INT
trap 'exit 143' TERM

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

status=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  xvfb-run -a "$HELPER" "$@" || status=$?
else
  "$HELPER" "$@" || status=$?
fi
exit "$status"
