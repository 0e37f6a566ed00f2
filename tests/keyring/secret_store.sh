#!/usr/bin/env bash
# The credential store against a real Secret Service: a private D-Bus session with
# gnome-keyring's secrets component, its login collection created and unlocked, in a fresh
# HOME. Then the same program with no Secret Service at all.
set -euo pipefail
build=$1
bin="$build/keyring/keyring_tests"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY

timeout 120 dbus-run-session -- bash -c '
  set -e
  eval "$(printf somepass | gnome-keyring-daemon --unlock --components=secrets)"
  "$0" --gtest_filter="Keyring.*"
' "$bin"

DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-bus-here" timeout 60 "$bin" --gtest_filter="NoSecretService.*"
