#!/usr/bin/env bash
# The program's own pages in the real WebKitGTK host: the unchanged asset table runs; a table
# whose page module differs by one byte from the digest the page names is refused and the page
# shows nothing. (WebKitGTK does not hold the shared module to its preload's digest: the page
# module's import fetches it again without one. Chromium does; see web/tests-pages.)
# Arguments: build folder, source folder.
set -euo pipefail
run() {
  echo "== $*" >&2
  "$2/tests/gui/programs/run-under-xvfb.sh" 100 "$1/gui/gui_script_integrity" "${@:3}"
}
run "$1" "$2" shell.html
run "$1" "$2" shell.html shell-
run "$1" "$2" index.html
run "$1" "$2" index.html main-
