#!/usr/bin/env bash
# Links that leave the console are judged before the program contacts the other site: the other
# site's log stays empty while the system opener gets what the navigation rules say, and a
# refused blob: address writes its refusal line in the real window. Arguments: build folder,
# source folder.
set -uo pipefail
build=$1
src=$2
. "$src/tests/gui/programs/console_sim.sh"
console_test_log
run_against_console "$build" "$src" gui_external_links "$log" || exit $?
# Each of the two blob: addresses wrote one refusal line, and nothing else did.
blob=$(grep -c '^\[shell\] 拦下了一次跳转：blob$' "$log" || true)
[ "$blob" -eq 2 ] || { echo "FAIL: $blob blob refusal line(s), want 2"; exit 1; }
refusals=$(grep -c '拦下了一次跳转' "$log" || true)
[ "$refusals" -eq 2 ] || { echo "FAIL: $refusals refusal line(s), want the 2 blob ones"; exit 1; }
echo "OK external links"
