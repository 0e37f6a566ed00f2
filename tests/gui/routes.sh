#!/usr/bin/env bash
# Routes, deep links through the registered scheme handler (gio open), the global shortcut
# (xdotool), the navigation policies and the console commands' guards in the real companion,
# against the web service simulator's console. Arguments: build folder, source folder.
set -uo pipefail
build=$1
src=$2
. "$src/tests/gui/programs/console_sim.sh"
console_test_log
run_against_console "$build" "$src" gui_routes "$log" || exit $?
# Exactly one refusal line: the console's link to the local page. The local page's own moves
# to a fragment of itself are no navigations.
refusals=$(grep -c '^\[shell\] 拦下了一次跳转：vmr-app$' "$log" || true)
[ "$refusals" -eq 1 ] || { echo "FAIL: $refusals refusal lines for the local page, want 1"; exit 1; }
