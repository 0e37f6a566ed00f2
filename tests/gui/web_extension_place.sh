#!/usr/bin/env bash
# The web process extension is found beside the program: the build tree's program and a copy
# installed in a folder of its own (the program with its velmora-web-extension folder) each
# load it into their pages' web process, from their own folder.
# Arguments: build folder, source folder.
set -euo pipefail
if [ -z "${DISPLAY:-}" ]; then exec timeout -k 10 170 bash "$(dirname "${BASH_SOURCE[0]}")/programs/xvfb.sh" --screen 1280x800 bash "$0" "$@"; fi
build=$1
. "$(dirname "${BASH_SOURCE[0]}")/programs/console_sim.sh" && start_console_sim "$build" || exit 1
. "$(dirname "${BASH_SOURCE[0]}")/programs/private_home.sh"
use_private_home
# An external core address that answers nothing: no core process is started.
export VMR_CORE_URL=http://127.0.0.1:9
unset DBUS_SESSION_BUS_ADDRESS
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT

# Whether a web process started by the program has mapped the module at path $1.
web_process_maps() {
  local child
  for child in $(pgrep -P "$pid" 2>/dev/null); do
    grep -qF "$1" "/proc/$child/maps" 2>/dev/null && return 0
  done
  return 1
}

# Runs the program at $1 (hidden) until its web process has the module of $1's folder.
check_program() {
  local program=$1 module
  module="$(cd "$(dirname "$program")" && pwd)/velmora-web-extension/libvelmora_web_extension.so"
  [ -f "$module" ] || fail "no module at $module"
  "$program" --hidden >"$home/run.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || fail "$program ended"
    if web_process_maps "$module"; then break; fi
    sleep 0.1
  done
  web_process_maps "$module" || fail "$program: no web process loaded $module"
  ! grep -q '网页扩展不在程序旁' "$home/run.log" || fail "$program reported the extension missing"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  echo "ok: $program loads $module"
}

check_program "$build/velmora-helper"

# An installed copy: the program and its folder, nothing of the build tree.
mkdir -p "$home/app"
cp "$build/velmora-helper" "$home/app/"
cp -r "$build/velmora-web-extension" "$home/app/"
check_program "$home/app/velmora-helper"
echo "OK the web process extension is found beside the program"
