#!/usr/bin/env bash
# The sign-out confirmation as a real GTK dialog on a real main window under Xvfb, answered in
# each way a user can. Arguments: build folder, source folder.
set -euo pipefail
exec "$2/tests/gui/programs/run-under-xvfb.sh" 120 "$1/gui/gui_signout_dialog"
