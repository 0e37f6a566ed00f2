#!/usr/bin/env bash
# The program's own pages in the real WebKitGTK host: the unchanged asset table runs; a table
# whose page script differs by one byte from the digest the build recorded is refused and the
# page shows nothing. Each page runs one self-contained script, the one its integrity attribute
# names; the asset server also refuses to serve a script whose digest the build did not record.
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
