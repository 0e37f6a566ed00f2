#!/usr/bin/env bash
# A local page under the content security policy and the page bridge in both directions, in a
# real WebKitGTK web view under Xvfb. Arguments: build folder, source folder.
set -euo pipefail
exec "$2/tests/gui/programs/run-under-xvfb.sh" 150 "$1/gui/gui_bridge"
