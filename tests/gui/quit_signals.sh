#!/usr/bin/env bash
# SIGTERM, SIGINT and SIGHUP to the real program (log-out, `kill`, a terminal closing) end it
# the way the tray's quit item does: the main window's geometry is saved to shell.json, the
# core simulator (the real core child) is asked to stop ("/v1/shutdown") and exits, and the
# program ends with exit code 0. Arguments: build folder, source folder.
set -uo pipefail
if [ -z "${DISPLAY:-}" ]; then exec timeout -k 10 170 bash "$(dirname "${BASH_SOURCE[0]}")/programs/xvfb.sh" --screen 1920x1080 bash "$0" "$@"; fi
build=$1
. "$(dirname "${BASH_SOURCE[0]}")/programs/console_sim.sh" && start_console_sim "$build" || exit 1
. "$(dirname "${BASH_SOURCE[0]}")/programs/main_window.sh"
tmp=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -9 "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

wait_for() {  # wait_for <description> <command...>: up to 30 s
  local what=$1 waited=0
  shift
  wait_until --alive "$pid" 30 "$@" || waited=$?
  case $waited in
    0) return 0 ;;
    2) echo "the program ended while waiting for $what" ;;
    *) echo "timed out waiting for $what" ;;
  esac
  return 1
}

at_place() { xdotool getwindowgeometry "$(main_window_id)" | grep -q 'Position: 210,130'; }
# The program has taken the move below: it laid the window out at the size set after it.
moved_and_resized() { laid_out "$(main_window_id)" 1100 700; }

run_case() {
  local name=$1 number=$2
  local home="$tmp/$name"
  mkdir -p "$home/home" "$home/config" "$home/data" "$home/cache" "$home/run"
  chmod 700 "$home/run"
  local log="$home/requests" out="$home/out.log" settings="$home/config/com.velmora.helper/shell.json"
  (
    unset VMR_CORE_URL VMR_CORE_TOKEN DBUS_SESSION_BUS_ADDRESS
    export HOME="$home/home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
      XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" \
      NO_AT_BRIDGE=1 GTK_A11Y=none MESA_SHADER_CACHE_DISABLE=true \
      VMR_CORE_BIN="$build/sim/vmr-core" VMR_SIM_REQUEST_LOG="$log"
    exec "$build/velmora-helper" >"$out" 2>&1
  ) &
  pid=$!
  echo "---- SIG$name"
  if wait_for "the main window" main_window_shown && wait_for "the core's first status poll" grep -q '^GET /v1/status' "$log"; then
    xdotool windowmove "$(main_window_id)" 210 130
    xdotool windowsize "$(main_window_id)" 1100 700
    wait_for "the window at 210,130" at_place || fail "SIG$name: the window did not move"
    wait_for "the program's layout at 1100x700" moved_and_resized || fail "SIG$name: the program did not take the new size"
    kill -s "$name" "$pid"
    local rc=0
    timeout 30 tail --pid="$pid" -f /dev/null || true
    wait "$pid" || rc=$?
    pid=
    [ "$rc" -eq 0 ] || fail "SIG$name: the program ended with $rc"
    grep -qx "\[shell\] 收到信号 $number，按“退出”处理" "$out" || fail "SIG$name: the signal was not handled by the program"
    grep -q '^POST /v1/shutdown$' "$log" || fail "SIG$name: the core was not asked to stop"
    grep -q '^EXIT 0$' "$log" || fail "SIG$name: the core did not exit cleanly"
    grep -q '"x": 210.0' "$settings" 2>/dev/null && grep -q '"y": 130.0' "$settings" \
      && grep -q '"width": 1100.0' "$settings" || { fail "SIG$name: shell.json does not hold the geometry"; cat "$settings" 2>/dev/null; }
    grep -q '退出超过 15 秒' "$out" && fail "SIG$name: the 15 s limit was reached"
  else
    fail "SIG$name: the program did not come up"
  fi
  sed 's/^/  | /' "$out"
}

run_case TERM 15
run_case INT 2
run_case HUP 1
[ "$failed" -eq 0 ] && echo PASS
exit $failed
