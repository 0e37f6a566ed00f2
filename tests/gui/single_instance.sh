#!/usr/bin/env bash
# Start hidden: no window. A second start hands over its link and ends at once; the first
# instance then brings its main window to the front.
set -euo pipefail
if [ -z "${DISPLAY:-}" ]; then exec timeout 120 xvfb-run -a bash "$0" "$@"; fi
build=$1
. "$(dirname "${BASH_SOURCE[0]}")/programs/console_sim.sh" && start_console_sim "$build" || exit 1
home=$(mktemp -d)
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
export VMR_CORE_URL=http://127.0.0.1:9
cleanup() {
  if [ -n "${first:-}" ]; then
    kill "$first" 2>/dev/null || true
    # Its web view may still write its data folder while it ends.
    for _ in $(seq 1 50); do kill -0 "$first" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$home"
}
trap cleanup EXIT

run() {
  "$build/velmora-helper" --hidden >"$home/first.log" 2>&1 &
  first=$!
  # Wait for the first instance to be up (its single-instance socket answers).
  for _ in $(seq 1 100); do
    if grep -q . /proc/net/unix 2>/dev/null && grep -q "com.velmora.helper.*/instance.sock" /proc/net/unix; then break; fi
    sleep 0.1
  done
  sleep 2
  if xdotool search --onlyvisible --name '^Velmora$' >/dev/null 2>&1; then
    echo "a window is visible although the program was started with --hidden"; return 1
  fi
  start=$(date +%s%N)
  rc=0
  timeout 30 "$build/velmora-helper" "velmora://open?path=/contents" >"$home/second.log" 2>&1 || rc=$?
  cat "$home/second.log"
  took=$(( ($(date +%s%N) - start) / 1000000 ))
  echo "second start ended with $rc after ${took} ms"
  [ "$rc" -eq 0 ] || { cat "$home/second.log"; return 1; }
  [ "$took" -lt 15000 ] || { echo "second start took too long"; return 1; }
  kill -0 "$first" || { echo "first instance is gone"; cat "$home/first.log"; return 1; }
  for _ in $(seq 1 300); do
    if xdotool search --onlyvisible --name '^Velmora$' >/dev/null 2>&1; then echo "main window revealed"; return 0; fi
    sleep 0.1
  done
  echo "the first instance did not reveal its main window"; cat "$home/first.log"; return 1
}
run
