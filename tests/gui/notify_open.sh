#!/usr/bin/env bash
# A toast's click through a notification server on a private session bus opens its route in a
# real WebKitGTK page under Xvfb. Arguments: build folder, source folder.
set -euo pipefail
VMR_GUI_DBUS=1 exec "$2/tests/gui/programs/run-under-xvfb.sh" 150 "$1/gui/gui_notify_open"
