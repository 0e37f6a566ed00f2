#!/usr/bin/env bash
# Device sign-in end to end in the real program (gui_signin_e2e) under Xvfb: a private D-Bus
# session with gnome-keyring's Secret Service unlocked, fresh HOME and XDG folders, the
# web-service simulator on the build's console address (127.0.0.1:31880), the core simulator
# started by the program as its core (unpaired, told the service's API base so its pairing
# code reaches the service), and a "browser" that the desktop's URL handler settings name for
# http and https, which only records the address it is given. After the program's own checks
# (refused, cancelled and approved sign-ins), no token may appear in any file under the fresh
# folders or in the program's output. Arguments: build folder, source folder.
set -uo pipefail
build=$1
src=$2

if [ "${3:-}" != inner ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" \
    XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/run" VMR_E2E_TMP="$tmp"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY VMR_CORE_URL VMR_CORE_TOKEN || true
  timeout -k 10 280 dbus-run-session -- bash "$0" "$build" "$src" inner
  code=$?
  [ $code -eq 124 ] && echo "FAIL: the sign-in test did not finish in time"
  exit $code
fi

# ---- inside the private session bus
tmp=$VMR_E2E_TMP
fail() { echo "FAIL: $*"; exit 1; }

eval "$(printf e2e-keyring | gnome-keyring-daemon --unlock --components=secrets)" || fail "gnome-keyring did not start"

# The browser: a desktop entry for http and https that appends the address to a file.
browser_log="$tmp/browser-opened"
: >"$browser_log"
mkdir -p "$XDG_DATA_HOME/applications"
cat >"$tmp/record-url" <<EOF
#!/bin/sh
printf '%s\n' "\$1" >>'$browser_log'
EOF
chmod +x "$tmp/record-url"
cat >"$XDG_DATA_HOME/applications/e2e-browser.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=E2E Browser
Exec=$tmp/record-url %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
EOF
cat >"$XDG_CONFIG_HOME/mimeapps.list" <<EOF
[Default Applications]
x-scheme-handler/http=e2e-browser.desktop
x-scheme-handler/https=e2e-browser.desktop
EOF
handler=$(gio mime x-scheme-handler/https 2>/dev/null | head -n1)
case "$handler" in *e2e-browser.desktop*) ;; *) fail "the URL handler settings were not taken: $handler" ;; esac

# The web service on the console address the build was made with. The core registers its
# pairing code about a second after making it, while the sign-in sends it at once, so the
# service takes a code it has not seen yet as pending.
# The console simulator of the test before this one may still be ending on that port.
. "$src/tests/gui/programs/console_sim.sh"
cleanup() {
  stop_service_sim
  [ -n "${GNOME_KEYRING_PID:-}" ] && kill "$GNOME_KEYRING_PID" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
SERVICE_SIM_ERR="$tmp/service.err" start_console_sim "$build" --accept-any-pairing-code ||
  { cat "$tmp/service.err"; fail "service-sim did not start on the build's console address"; }

secrets="$tmp/secrets"
out="$tmp/program.log"
(
  export NO_AT_BRIDGE=1 GTK_A11Y=none MESA_SHADER_CACHE_DISABLE=true \
    VMR_CORE_BIN="$build/sim/vmr-core" VMR_API_BASE="$SERVICE_SIM_URL/api/v1" VMR_SIM_UNPAIRED=1 \
    VMR_SIM_REQUEST_LOG="$tmp/data/core-requests.log" VMR_E2E_BROWSER_LOG="$browser_log" VMR_E2E_SECRETS="$secrets"
  exec bash "$(dirname "${BASH_SOURCE[0]}")/programs/xvfb.sh" "$build/gui/gui_signin_e2e"
) >"$out" 2>&1
rc=$?
sed 's/^/  | /' "$out"
[ $rc -eq 0 ] || { echo "service-sim:"; sed 's/^/  | /' "$tmp/service.err"; fail "gui_signin_e2e ended with $rc"; }
grep -q '^OK sign-in end to end$' "$out" || fail "the program did not report success"

# No token in any file of the run or in the program's output (the keyring's own file is
# encrypted, so a token stored in the clear anywhere shows up here).
[ -s "$secrets" ] || fail "the program did not hand over the tokens to look for"
mapfile -t tokens <"$secrets"
[ "${#tokens[@]}" -eq 2 ] && [ -n "${tokens[0]}" ] && [ -n "${tokens[1]}" ] || fail "expected a refresh and an access token"
for t in "${tokens[@]}"; do
  found=$(grep -rlF -- "$t" "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$out" 2>/dev/null)
  [ -z "$found" ] || fail "a token is written in the clear in: $found"
done
echo "ok: no token in any file or log of the run"
echo PASS
