#!/usr/bin/env bash
# Downloads in the real main window under Xvfb with a private D-Bus session bus: files offered by
# the web-service simulator (a real HTTP server on 127.0.0.1) are saved in the XDG Downloads
# folder under safe, numbered names, each announced by a notification. The simulator answers on
# the build's console address: the console monitor then finds the console, the main window stays
# on its local page, and the files come from the console's origin, which the main window follows.
# Arguments: build folder, source folder.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/programs/console_sim.sh" && start_console_sim "$1" || exit 1
origin=$(console_url "$1" | sed -E 's#^([a-z]+://[^/]+).*#\1#')
VMR_GUI_DBUS=1 "$2/tests/gui/programs/run-under-xvfb.sh" 170 "$1/gui/gui_downloads" "$origin"
