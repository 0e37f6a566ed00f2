#!/usr/bin/env bash
# The badge on a real GTK window and its count in the launcher-entry signal, under Xvfb with a
# private D-Bus session bus. Arguments: build folder, source folder.
set -euo pipefail
VMR_GUI_DBUS=1 exec "$2/tests/gui/programs/run-under-xvfb.sh" 120 "$1/gui/gui_badge"
