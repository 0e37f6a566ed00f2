#!/usr/bin/env bash
# The local window's views in the real host against the core simulator: each opened with a
# pointer click as a user opens it, each showing the simulated core's data.
# Arguments: build folder, source folder.
set -euo pipefail
export VMR_CORE_BIN="$1/sim/vmr-core"
# The console answers on the build's address: the main window keeps its page instead of giving
# way to the local window, whichever of the console probe and the window's first showing is
# first (and whether another test's console happens to be up).
. "$(dirname "${BASH_SOURCE[0]}")/programs/console_sim.sh" && start_console_sim "$1" || exit 1
command -v xdotool >/dev/null || { echo "FAIL: xdotool is missing (scripts/install-deps.sh)" >&2; exit 1; }
exec "$2/tests/gui/programs/run-under-xvfb.sh" 170 "$1/gui/gui_local_views"
