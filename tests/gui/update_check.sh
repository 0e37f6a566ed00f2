#!/usr/bin/env bash
# Updates on the real program: the web-service simulator (ephemeral port) serves a good package
# whose program records what it finds when it starts; the simulated core is the core, and a
# notification server on a private session bus records the notifications. The test program
# drives the background check and the settings view (the program started hidden, as at log-on),
# then installs the package into a test install folder; the new program confirms its start and
# the old one ends.
# Arguments: build folder, source folder.
set -euo pipefail
build=$1
work=$(mktemp -d)
. "$2/tests/gui/programs/console_sim.sh"
cleanup() {
  stop_service_sim
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

# The installed program (old) and the package of the new version. The install folder is shared
# with what the user keeps there: a note and another program.
mkdir -p "$work/app" "$work/pkg" "$work/out"
printf '#!/bin/sh\nexit 9\n' > "$work/app/velmora-helper"
printf '0.3.6\n' > "$work/app/VERSION"
printf '买牛奶\n' > "$work/app/notes.txt"
printf '#!/bin/sh\necho another program\n' > "$work/app/other-tool"
chmod 755 "$work/app/other-tool"
cat > "$work/pkg/velmora-helper" <<'PROGRAM'
#!/bin/sh
# The new version: records where it runs from, its version, the saved settings, whether the
# old program's core is still there and which descriptors it holds; then confirms its start.
out="$VMR_TEST_OUT"
# (find writes the list itself: a redirection would show the shell's saved copy of its output)
find "/proc/$$/fd" -mindepth 1 -maxdepth 1 -fprintf "$out/fds" '%f %l\n'
echo "$VFW_UPDATE_CONFIRM_FD" > "$out/channel"
cp "$XDG_CONFIG_HOME/com.velmora.helper/shell.json" "$out/shell.json" 2>/dev/null || true
cat "$(dirname "$0")/VERSION" > "$out/version"
pid=$(cat "$out/core.pid" 2>/dev/null || echo 0)
core=gone
if [ "$pid" != 0 ] && [ -r "/proc/$pid/stat" ]; then
  st=$(sed -E 's/^.*\) (.).*$/\1/' "/proc/$pid/stat")
  [ "$st" = Z ] || core="running ($st)"
fi
echo "$core" > "$out/core"
{ printf '%s' "$0"; for a; do printf ' %s' "$a"; done; echo; } > "$out/started"
printf 1 >&"$VFW_UPDATE_CONFIRM_FD"
exit 0
PROGRAM
chmod 755 "$work/app/velmora-helper" "$work/pkg/velmora-helper"
printf '0.3.7\n' > "$work/pkg/VERSION"
(cd "$work/pkg" && zip -q -X "$work/good.zip" velmora-helper VERSION)

export VMR_CORE_BIN="$build/sim/vmr-core"
start_service_sim "$build" 0 --package "$work/good.zip" || fail "the web service simulator did not start"
key=$(tr -d '\n' < "$build/sim/update-key/velmora-update.pub.b64")

rc=0
VMR_GUI_DBUS=1 VMR_TEST_OUT="$work/out" "$2/tests/gui/programs/run-under-xvfb.sh" 170 "$build/gui/gui_update_check" \
  "$SERVICE_SIM_URL" "$key" "$work/app" || rc=$?
[ "$rc" -eq 0 ] || fail "the test program ended with $rc"

# The new program started from the install folder; asked for from the window, without "--hidden",
# so that it comes back with its window.
[ -f "$work/out/started" ] || fail "the new program did not start"
[ "$(cat "$work/out/started")" = "$work/app/velmora-helper" ] || fail "started as: $(cat "$work/out/started")"
# It holds its standard descriptors, the updater's channel and the shell's copy of its script:
# nothing of the old process.
channel=$(cat "$work/out/channel")
[ -n "$channel" ] || fail "the new program was given no confirmation channel"
inherited=$(awk -v ch="$channel" -v self="$work/app/velmora-helper" '$1 > 2 && $1 != ch && $2 != self' "$work/out/fds")
[ -z "$inherited" ] || fail "the new program inherited descriptors of the old one: $inherited"
[ "$(cat "$work/out/version")" = "0.3.7" ] || fail "the new program saw version $(cat "$work/out/version")"
[ "$(cat "$work/app/VERSION")" = "0.3.7" ] || fail "the install folder holds $(cat "$work/app/VERSION")"
# The user's files beside the program are untouched.
[ "$(cat "$work/app/notes.txt" 2>/dev/null)" = "买牛奶" ] || fail "the user's note is gone or changed"
[ -x "$work/app/other-tool" ] && [ "$("$work/app/other-tool")" = "another program" ] ||
  fail "the other program beside the companion is gone or changed"
# The exit work ran before: the core was shut down and the main window's geometry saved.
[ "$(cat "$work/out/core")" = gone ] || fail "the core was not shut down: $(cat "$work/out/core")"
grep -q '"x": 111' "$work/out/shell.json" && grep -q '"width": 900' "$work/out/shell.json" ||
  fail "the geometry was not saved: $(cat "$work/out/shell.json" 2>/dev/null)"
echo "OK update check and installation"
