#!/usr/bin/env bash
# Idle CPU and wakeups of the companion's UI and web processes in each settled view, under Xvfb
# in a private D-Bus session with gnome-keyring, against the core simulator (and the web-service
# simulator on the build's console address where the view needs the console). A measurement,
# not a pass/fail test; compare with bench/run.sh's floor figures ("idle shown").
#
#   bash bench/views_idle.sh [--build DIR] [--settle SECS] [--idle SECS] [--console-port N]
#
#   --build         the companion's build folder (default: build)
#   --settle        wait after a view is opened before measuring (default 10)
#   --idle          length of each measured period (default 20)
#   --console-port  the port of the build's console address (default 31880, VMR_CONSOLE_URL)
#
# Views: offline (no console: the main window falls back to the local window), the local
# window's home, jobs, accounts, logs and settings views (offline), the pairing view (an
# unpaired core), the shell page signed out and the console signed in (both with the web-service
# simulator). The local window's page polls the core by design (every 2 s while shown), and the
# console's monitor probes the console every 30 s: their wakeups are part of the figures.
#
# It binds the console's port and the companion's single-instance socket: on a shared machine
# run it in a network namespace of its own:
#
#   unshare -n bash -c 'ip link set lo up; bash bench/views_idle.sh'
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=build settle=10 idle=20 console_port=31880
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    --console-port) console_port=$2; shift 2 ;;
    *) echo "bench/views_idle.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
case "$build" in /*) ;; *) build="$repo/$build" ;; esac
for t in sim/vmr-core sim/service-sim bench/bench_views_idle; do
  [ -x "$build/$t" ] || cmake --build "$build" -j3 --target "$(basename "$t")" >/dev/null
done

work=$(mktemp -d)
service=
cleanup() {
  [ -n "$service" ] && kill "$service" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export NO_AT_BRIDGE=1
unset VMR_CORE_URL VMR_CORE_TOKEN DBUS_SESSION_BUS_ADDRESS
export VMR_CORE_BIN="$build/sim/vmr-core"

start_service() {
  "$build/sim/service-sim" --port "$console_port" >"$work/service.out" 2>"$work/service.err" &
  service=$!
  for _ in $(seq 1 300); do
    grep -q SERVICE-SIM-READY "$work/service.out" && return 0
    sleep 0.1
  done
  echo "bench/views_idle.sh: the web service simulator did not start on port $console_port" >&2
  exit 1
}
stop_service() {
  kill "$service" 2>/dev/null || true
  wait "$service" 2>/dev/null || true
  service=
}

# Runs the view program in a fresh home with its own D-Bus session and keyring, and files its
# figures, the names of the local window's home view renamed when RENAME_HOME is set:
#   run_views <stored session or ""> <view program arguments...>
run_n=0
run_views() {
  local session=$1
  shift
  run_n=$((run_n + 1))
  local h="$work/run$run_n"
  mkdir -p "$h/home" "$h/config" "$h/data" "$h/cache" "$h/runtime"
  chmod 700 "$h/runtime"
  HOME="$h/home" XDG_CONFIG_HOME="$h/config" XDG_DATA_HOME="$h/data" XDG_CACHE_HOME="$h/cache" \
    XDG_RUNTIME_DIR="$h/runtime" dbus-run-session -- bash -c '
      set -e
      eval "$(printf somepass | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
      if [ -n "$1" ]; then
        printf "%s" "$1" | secret-tool store --label=Velmora service velmora-desktop-shell user desktop-session
      fi
      shift
      xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
    ' views "$session" "$build/bench/bench_views_idle" --settle "$settle" --idle "$idle" "$@" \
    2>"$h/stderr.log" >"$h/results" || {
    echo "bench/views_idle.sh: a run failed:" >&2
    tail -5 "$h/stderr.log" >&2
  }
  if [ -n "${RENAME_HOME:-}" ]; then
    sed "s/^local_home_/${RENAME_HOME}_/" "$h/results" >>"$work/results"
  else
    cat "$h/results" >>"$work/results"
  fi
  grep '^views_idle:' "$h/stderr.log" >&2 || true
}

: >"$work/results"
echo "offline and the local window's views" >&2
run_views "" --main offline
echo "pairing view" >&2
VMR_SIM_UNPAIRED=1 RENAME_HOME=pairing run_views "" --main - --routes /
start_service
echo "shell page, signed out" >&2
run_views "" --main signed_out --routes -
echo "console, signed in" >&2
tokens=$(curl -s -X POST "http://127.0.0.1:$console_port/__admin/session/create")
stored=$(python3 -c 'import json,sys; t=json.load(sys.stdin); print(json.dumps({"refresh_token":t["refresh_token"],"session_id":t["session_id"]},separators=(",",":")))' <<<"$tokens")
run_views "$stored" --main signed_in --routes -
stop_service

printf '%-24s %10s %10s %14s %14s\n' view "UI CPU %" "web CPU %" "UI wakeups/s" "web wakeups/s"
python3 - "$work/results" <<'EOF'
import sys
rows = {}
for line in open(sys.argv[1]):
    name, _, value = line.strip().partition("=")
    for key in ("_cpu_ui_pct", "_cpu_web_pct", "_wakeups_ui_s", "_wakeups_web_s"):
        if name.endswith(key):
            rows.setdefault(name[: -len(key)], {})[key] = value
for view, v in rows.items():
    print(f"{view:24} {v.get('_cpu_ui_pct', '-'):>10} {v.get('_cpu_web_pct', '-'):>10} "
          f"{v.get('_wakeups_ui_s', '-'):>14} {v.get('_wakeups_web_s', '-'):>14}")
EOF
