#!/usr/bin/env bash
# The local window's views in the real host against the core simulator: each opened with a
# pointer click as a user opens it, each showing the simulated core's data.
# Arguments: build folder, source folder.
set -euo pipefail
export VMR_CORE_BIN="$1/sim/vmr-core"
command -v xdotool >/dev/null || { echo "FAIL: xdotool is missing (scripts/install-deps.sh)" >&2; exit 1; }
exec "$2/tests/gui/programs/run-under-xvfb.sh" 170 "$1/gui/gui_local_views"
