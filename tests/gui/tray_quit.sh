#!/usr/bin/env bash
# The tray on the real GTK backend with the core simulator as the real core: the icon, its
# tooltip and its nine menu entries as GTK holds them, a left click that reveals the main
# window, and quitting through the menu:
#  - with a healthy event loop: the core is asked to stop ("/v1/shutdown"), the process ends
#    with 0 and no watchdog line, and no core process is left behind;
#  - with the UI thread blocked for 3 s right after the press: after 2 s the watchdog's line,
#    then "exit-shutdown" stops the core and ends the process with 0 before the loop is free.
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
  local mode=$1 flag=$2
  local log="$tmp/$mode.requests" out="$tmp/$mode.out"
  (
    unset VMR_CORE_URL VMR_CORE_TOKEN
    export VMR_CORE_BIN="$build/sim/vmr-core" VMR_SIM_REQUEST_LOG="$log" VMR_SIM_TRAY=green
    bash "$src/tests/gui/programs/run-under-xvfb.sh" 150 "$build/gui/gui_tray_quit" $flag --hidden >"$out" 2>&1
  )
  local rc=$?
  echo "---- $mode (exit code $rc)"
  cat "$out"
  [ "$rc" -eq 0 ] || fail "$mode: the process ended with $rc"
  grep -q '^FAIL' "$out" && fail "$mode: a check failed"
  grep -q '^ok: the left click revealed the main window' "$out" || fail "$mode: the tray checks did not run to the end"
  check_core_stopped "$mode" "$log" "$out" || failed=1
  local stuck
  stuck=$(grep -c '^\[shell\] 点了退出 2 秒还没开始退出（事件循环可能卡住），先请核心停机$' "$out")
  if [ "$mode" = healthy ]; then
    [ "$stuck" -eq 0 ] || fail "healthy: the watchdog spoke"
    grep -q '^loop ended with 0$' "$out" && grep -q '^0 check(s) failed$' "$out" ||
      fail "healthy: the exit did not go through the event loop"
  else
    [ "$stuck" -eq 1 ] || fail "blocked: expected the watchdog's 2 s line once, got $stuck"
    grep -q '^UI thread free again$' "$out" && fail "blocked: the process was still there when the UI thread came free"
    grep -q '^loop ended' "$out" && fail "blocked: the exit went through the event loop"
  fi
  grep -q '退出超过 15 秒' "$out" && fail "$mode: the 15 s limit was reached"
}

run_case healthy ""
run_case blocked "--blocked"
exit $failed
