#!/usr/bin/env bash
# The tray as a StatusNotifierItem: the companion (real GTK backend, the core simulator as its
# real core) on a private session bus with a StatusNotifierWatcher and host played by
# programs/sni_host.py. Two runs:
#  - main: the watcher appears later and the item takes over from the X11 icon; the host reads
#    the item's properties, icon, tooltip and menu and sees them follow the core's status;
#    Activate reveals the main window; odd calls are refused; the watcher goes and comes back;
#    the menu's "clicked" on quit ends the program with 0;
#  - bus-gone: the session bus ends under a registered item; the X11 icon takes over and the
#    program quits through its GTK menu with 0.
# In both, the core is asked to stop and no core process is left behind.
set -uo pipefail
build=$1
. "$(dirname "${BASH_SOURCE[0]}")/programs/console_sim.sh" && start_console_sim "$build" || exit 1
. "$(dirname "${BASH_SOURCE[0]}")/programs/core_stopped.sh"
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

run_case() {
  local mode=$1
  local log="$tmp/$mode.requests" out="$tmp/$mode.out"
  (
    unset VMR_CORE_URL VMR_CORE_TOKEN VMR_SIM_TRAY
    export VMR_CORE_BIN="$build/sim/vmr-core" VMR_SIM_REQUEST_LOG="$log"
    bash "$src/tests/gui/programs/run-under-xvfb.sh" 170 /usr/bin/python3 "$src/tests/gui/programs/sni_host.py" \
      "$mode" "$build/gui/gui_tray_sni" --hidden >"$out" 2>&1
  )
  local rc=$?
  echo "---- $mode (exit code $rc)"
  cat "$out"
  [ "$rc" -eq 0 ] || fail "$mode: the host ended with $rc"
  grep -q '^FAIL' "$out" && fail "$mode: a check failed"
  grep -q '^0 failed checks$' "$out" || fail "$mode: the host's checks did not run to the end"
  check_core_stopped "$mode" "$log" "$out" || failed=1
}

run_case main
run_case bus-gone
exit $failed
