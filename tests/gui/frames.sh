#!/usr/bin/env bash
# The navigation hook judges top-level navigations only: frames of another site, data:, srcdoc
# and about:blank documents load inside a page untouched, while refused top-level moves leave
# the page in place. Real WebKitGTK under Xvfb. Arguments: build folder, source folder.
set -euo pipefail
exec "$2/tests/gui/programs/run-under-xvfb.sh" 150 "$1/gui/gui_frames"
