#!/usr/bin/env bash
# Window geometry and state, user agent, cookies, a remote page's page calls, the navigation
# and new-window hooks and a download, in a real WebKitGTK window under Xvfb.
# Arguments: build folder, source folder.
set -euo pipefail
exec "$2/tests/gui/programs/run-under-xvfb.sh" 150 "$1/gui/gui_window"
