#!/usr/bin/env bash
# A velmora: link's host is judged as written, whether the link starts the program or reaches
# it while it runs (second starts of the program hand their links over): three first starts,
# with a host in upper case, a percent-encoded host and a link that acts, against the web
# service simulator's console. Arguments: build folder, source folder.
set -uo pipefail
build=$1
src=$2
. "$src/tests/gui/programs/console_sim.sh"
start_service_sim "$build" 0 || { echo "FAIL: the web service simulator did not start"; exit 1; }
export VMR_TEST_CONSOLE="$SERVICE_SIM_URL"
run=("$src/tests/gui/programs/run-under-xvfb.sh" 80 "$build/gui/gui_deep_link_hosts")
"${run[@]}" 'velmora://ACCOUNTS/acc_start' || { echo "FAIL: first start with an upper-case host"; exit 1; }
"${run[@]}" 'velmora://%61ccounts/acc_start' || { echo "FAIL: first start with a percent-encoded host"; exit 1; }
VMR_TEST_START_ACTS=1 "${run[@]}" 'velmora://accounts/acc_start' || { echo "FAIL: first start with a link that acts"; exit 1; }
echo "OK deep-link hosts on both roads"
