#!/usr/bin/env bash
# Runs a command under a private X server: xvfb-run -a with a 24-bit screen (1280x1024 unless
# --screen says otherwise). The server does not reset. By default Xvfb resets when its last
# client disconnects, and it drops every client that connected while it did so. A test that
# polls with xdotool while the program under test opens its display would then now and then
# see the program fail to start.
# Usage: xvfb.sh [--screen WxH] <command> [args...]
set -euo pipefail
screen=1280x1024
if [ "${1:-}" = --screen ]; then
  screen=$2
  shift 2
fi
exec xvfb-run -a -s "-screen 0 ${screen}x24 -noreset" "$@"
