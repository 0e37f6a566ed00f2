#!/usr/bin/env bash
# The local window's scrolling areas as the real window draws them, against the core
# simulator: the logs view's own log box, and the main column of the home, jobs and accounts
# views. Arguments: build folder, source folder.
set -euo pipefail
export VMR_CORE_BIN="$1/sim/vmr-core"
# The console answers on the build's address, so the main window keeps its page.
. "$(dirname "${BASH_SOURCE[0]}")/programs/console_sim.sh" && start_console_sim "$1" || exit 1
command -v xdotool >/dev/null || { echo "FAIL: xdotool is missing (scripts/install-deps.sh)" >&2; exit 1; }
exec "$2/tests/gui/programs/run-under-xvfb.sh" 280 "$1/gui/gui_local_scroll"
