#!/usr/bin/env bash
# Runs one GUI test program under a private X server with a fresh home and XDG folders, and a
# time limit. Usage: run-under-xvfb.sh <seconds> <program> [args...]
# With VMR_GUI_DBUS=1 the program also gets a private D-Bus session bus. With VMR_GUI_SESSION
# set to a stored session, it gets one with gnome-keyring's login collection unlocked and
# holding that session where the companion keeps it.
set -uo pipefail
limit=$1
shift
tmp=$(mktemp -d)
cleanup() { rm -rf "$tmp"; }
trap cleanup EXIT
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" XDG_CONFIG_HOME="$tmp/config"
export XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# No accessibility bus: nothing listens for it here.
export NO_AT_BRIDGE=1 GTK_A11Y=none
# WebKit's helper processes end a moment after the program; keep them off the folders removed at exit.
export MESA_SHADER_CACHE_DISABLE=true
unset DBUS_SESSION_BUS_ADDRESS
cmd=(bash "$(dirname "${BASH_SOURCE[0]}")/xvfb.sh" "$@")
if [ -n "${VMR_GUI_SESSION:-}" ]; then
  cmd=(dbus-run-session -- bash -c '
    set -e
    session=$VMR_GUI_SESSION
    unset VMR_GUI_SESSION
    eval "$(printf somepass | gnome-keyring-daemon --unlock --components=secrets)"
    printf "%s" "$session" | secret-tool store --label=Velmora service velmora-desktop-shell user desktop-session
    [ "$(secret-tool lookup service velmora-desktop-shell user desktop-session)" = "$session" ]
    exec "$@"
  ' with-session "${cmd[@]}")
elif [ "${VMR_GUI_DBUS:-0}" = 1 ]; then
  cmd=(dbus-run-session -- "${cmd[@]}")
fi
timeout -k 10 "$limit" "${cmd[@]}"
code=$?
if [ $code -eq 124 ]; then echo "FAIL: $* did not finish within ${limit}s" >&2; fi
exit $code
