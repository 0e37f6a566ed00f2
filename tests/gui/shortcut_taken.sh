#!/usr/bin/env bash
# The real program started while another program holds Ctrl+Alt+N: start-up completes, and the
# failed registration is one line on standard error, the program's own, with no warning of the
# shortcut library and no blank line around it.
# Arguments: build folder, source folder.
set -euo pipefail
if [ -z "${DISPLAY:-}" ]; then exec timeout -k 10 120 bash "$(dirname "${BASH_SOURCE[0]}")/programs/xvfb.sh" bash "$0" "$@"; fi
build=$1
. "$(dirname "${BASH_SOURCE[0]}")/programs/console_sim.sh" && start_console_sim "$build" || exit 1
. "$(dirname "${BASH_SOURCE[0]}")/programs/main_window.sh"
. "$(dirname "${BASH_SOURCE[0]}")/programs/private_home.sh"
use_private_home
# An external core address that answers nothing: no core process is started.
export VMR_CORE_URL=http://127.0.0.1:9
unset DBUS_SESSION_BUS_ADDRESS
pid= holder=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT

"$build/gui/gui_hold_shortcut" >"$home/holder.out" 2>&1 &
holder=$!
wait_until --alive "$holder" 10 grep -qx held "$home/holder.out" || fail "the other program could not hold Ctrl+Alt+N: $(cat "$home/holder.out")"

"$build/velmora-helper" >"$home/stdout.log" 2>"$home/run.log" &
pid=$!
# The main window is shown at the end of set-up, after the shortcut's registration.
waited=0
wait_until --alive "$pid" 60 main_window_shown || waited=$?
[ "$waited" -ne 2 ] || fail "the program ended"
[ "$waited" -eq 0 ] || fail "start-up did not complete: the main window did not appear"

expected='[shell] 快捷键注册失败：the shortcut CommandOrControl+Alt+N could not be registered'
mentions=$(grep -c -e '快捷键' -e 'Binding' -e 'Ctrl><Alt>' "$home/run.log" || true)
[ "$mentions" = 1 ] && grep -qxF "$expected" "$home/run.log" ||
  fail "standard error does not hold exactly the one line '$expected' about the shortcut"
if grep -qn '^$' "$home/run.log"; then fail "standard error holds a blank line (line $(grep -n '^$' "$home/run.log" | head -n1 | cut -d: -f1))"; fi
echo "ok: with Ctrl+Alt+N held elsewhere, start-up completes and standard error has the one line about it"
echo "PASS"
