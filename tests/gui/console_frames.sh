#!/usr/bin/env bash
# A frame of another site inside the console loads untouched (no system opener, no refusal
# line), while top-level links to that site still go to the system opener, in the real companion
# against the web service simulator's console. Arguments: build folder, source folder.
set -uo pipefail
build=$1
src=$2
. "$src/tests/gui/programs/console_sim.sh"
console_test_log
run_against_console "$build" "$src" gui_console_frames "$log" || exit $?
# Neither the frame nor the refused links write a refusal line.
refusals=$(grep -c '拦下了一次跳转' "$log" || true)
[ "$refusals" -eq 0 ] || { echo "FAIL: $refusals refusal line(s), want none"; exit 1; }
