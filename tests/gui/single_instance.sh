#!/usr/bin/env bash
# Start hidden: no window. A second start hands over its link and ends at once; the first
# instance then brings its main window to the front.
set -euo pipefail
if [ -z "${DISPLAY:-}" ]; then exec timeout 120 bash "$(dirname "${BASH_SOURCE[0]}")/programs/xvfb.sh" bash "$0" "$@"; fi
build=$1
. "$(dirname "${BASH_SOURCE[0]}")/programs/console_sim.sh" && start_console_sim "$build" || exit 1
. "$(dirname "${BASH_SOURCE[0]}")/programs/main_window.sh"
console=$(console_url "$build")
home=$(mktemp -d)
# A runtime folder of its own: the single-instance socket of another run is never found.
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
  XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export VMR_CORE_URL=http://127.0.0.1:9
cleanup() {
  if [ -n "${first:-}" ]; then
    kill "$first" 2>/dev/null || true
    # Its web view may still write its data folder while it ends.
    wait_until 5 process_ended "$first" || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT

# The first instance's single-instance socket listens.
instance_listens() {
  awk -v p="$XDG_RUNTIME_DIR/com.velmora.helper." 'index($NF, p) == 1 && $NF ~ /\/instance\.sock$/ { f = 1 } END { exit !f }' \
    /proc/net/unix
}

# The console monitor has probed the console.
console_probed() {
  curl -s "$console/__admin/requests" | grep -q '"method":"HEAD","path":"/login"'
}

run() {
  "$build/velmora-helper" --hidden >"$home/first.log" 2>&1 &
  first=$!
  # Wait for the first instance to be up (its single-instance socket listens); a loaded machine
  # may take most of a minute to start it, and a second start before that would be the first.
  wait_until --alive "$first" 60 instance_listens ||
    { echo "the first instance did not open its single-instance socket"; cat "$home/first.log"; return 1; }
  # Set-up is over once its console monitor has probed the console: no window may show by then.
  wait_until 60 console_probed || { echo "the first instance did not probe the console"; cat "$home/first.log"; return 1; }
  if main_window_shown; then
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
  if wait_until 30 main_window_shown; then echo "main window revealed"; return 0; fi
  echo "the first instance did not reveal its main window"; cat "$home/first.log"; return 1
}
run
