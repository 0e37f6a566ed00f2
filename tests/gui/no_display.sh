#!/usr/bin/env bash
# Without a display the program says so in one line of its own language, then stops with the
# start-up failure (exit code 101); it leaves no single-instance socket behind.
# Arguments: build folder, source folder.
set -uo pipefail
build=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
rc=0
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  XDG_RUNTIME_DIR="$home/run" VMR_CORE_URL=http://127.0.0.1:9 \
  timeout 60 "$build/velmora-helper" >"$home/out.log" 2>&1 || rc=$?
sed 's/^/  | /' "$home/out.log"
failed=0
[ "$rc" -eq 101 ] || { echo "FAIL: exit code $rc, expected 101"; failed=1; }
grep -qx '\[shell\] 打不开显示（GTK 无法启动）' "$home/out.log" || { echo "FAIL: the no-display line is missing"; failed=1; }
grep -q 'cannot open the display' "$home/out.log" && { echo "FAIL: the English line is still printed"; failed=1; }
if find "$home" -name instance.sock | grep -q .; then echo "FAIL: a single-instance socket was left"; failed=1; fi
[ "$failed" -eq 0 ] && echo PASS
exit $failed
