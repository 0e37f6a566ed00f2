#!/usr/bin/env bash
# The real main window maps and its web view loads the local shell page.
set -euo pipefail
build=$1
. "$(dirname "${BASH_SOURCE[0]}")/programs/console_sim.sh" && start_console_sim "$build" || exit 1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
# A runtime folder of its own: the single-instance socket of another run is never found.
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
  XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
out=$(timeout 120 bash "$(dirname "${BASH_SOURCE[0]}")/programs/xvfb.sh" "$build/gui/gui_startup_shell" 2>&1) || { echo "$out"; exit 1; }
echo "$out"
grep -q '^OK main window shown with vmr-app://localhost/shell.html' <<<"$out"
