#!/usr/bin/env bash
# The two embedded local pages in the real host: shell.html in the main window follows the view
# events; index.html in the local window shows the starting view, then reaches the core
# simulator through core_call. Arguments: build folder, source folder.
set -euo pipefail
export VMR_CORE_BIN="$1/sim/vmr-core"
# Long enough that the local window is still waiting for the core when its page first
# renders, even on a loaded machine.
export VMR_SIM_READY_DELAY_MS=25000
build=$1
. "$(dirname "${BASH_SOURCE[0]}")/programs/console_sim.sh" && start_console_sim "$build" || exit 1
exec "$2/tests/gui/programs/run-under-xvfb.sh" 170 "$1/gui/gui_local_pages"
