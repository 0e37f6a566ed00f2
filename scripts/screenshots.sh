#!/usr/bin/env bash
# Screenshots (PNG) of the embedded local pages in the real host, under Xvfb: the main
# window's shell page in each phase and the local window in its core-starting view and in each
# of its views (home, jobs, accounts, logs, settings, the disconnect dialog, pairing) with the
# simulator's data, each in the light and the dark scheme. The core is the simulator; when the
# build's console address is a loopback one, the web-service simulator answers there, so the
# main window keeps its signed-out view and the local window is not told it is offline.
#
# Usage: scripts/screenshots.sh [output folder]      (default: screenshots/out)
# Environment: BUILD_DIR (default: build), NO_BUILD=1 to use the build as it is.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
OUT="${1:-$ROOT/screenshots/out}"

if [ "${NO_BUILD:-0}" != 1 ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" >/dev/null
  cmake --build "$BUILD_DIR" -j"$(nproc)" --target gui_screens vmr-core service-sim
fi
for f in "$BUILD_DIR/gui/gui_screens" "$BUILD_DIR/sim/vmr-core" "$BUILD_DIR/sim/service-sim"; do
  if [ ! -x "$f" ]; then
    echo "[screenshots] missing $f (build first, or drop NO_BUILD)" >&2
    exit 1
  fi
done
command -v import >/dev/null || { echo "[screenshots] ImageMagick's import is missing (scripts/install-deps.sh)" >&2; exit 1; }
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"

# The simulator ends with this script.
. "$ROOT/tests/gui/programs/console_sim.sh"
console=$(console_url "$BUILD_DIR")
if [[ "$console" =~ ^http://127\.0\.0\.1:[0-9]+$ ]]; then
  start_console_sim "$BUILD_DIR" || { echo "[screenshots] the console simulator did not start at $console" >&2; exit 1; }
else
  echo "[screenshots] the build's console is $console: the pictures show what it answers"
fi

export VMR_CORE_BIN="$BUILD_DIR/sim/vmr-core"
# The core announces itself late, so the local window's starting view can be taken first.
export VMR_SIM_READY_DELAY_MS=10000

status=0
for scheme in light dark; do
  if [ "$scheme" = dark ]; then theme="Adwaita:dark"; else theme="Adwaita"; fi
  echo "[screenshots] $scheme scheme"
  GTK_THEME="$theme" "$ROOT/tests/gui/programs/run-under-xvfb.sh" 260 \
    "$BUILD_DIR/gui/gui_screens" "$OUT" "$scheme" || status=1
done
ls -1 "$OUT"/*.png 2>/dev/null | sed 's/^/[screenshots] /'
exit $status
