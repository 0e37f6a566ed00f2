#!/usr/bin/env bash
# The web process under a flood of page calls: the companion (its console page calling
# desktop_info, notify and set_badge, 16 in flight) and the floor of a bare web view whose page
# makes the same calls to its own scheme handler, one after the other, each in a fresh home under
# Xvfb with a private D-Bus session. Prints each program's lines: the resident size of its
# WebKitWebProcess after each checkpoint. A measurement, not a pass/fail test.
#
#   bash bench/call_flood.sh [--build DIR] [--checkpoints 10000,100000] [--settle-ms 3000]
#                            [--reload-after N [--gone-ms M]] [--hidden] [--only floor|companion]
#
#   --reload-after N  each page reloads itself once after N calls, with its calls in flight, as
#                     the console's fallback script reloads a page; the old page's loops go on
#                     calling for M ms (default 60000), as loops that retry after a failure do
#   --hidden          the companion starts hidden, so that its `notify` calls are mostly refused
#                     ("rate_limited"); the floor refuses every `notify` the same way
#
# The companion serves its console page on the build's console port: run it inside a network
# namespace of its own on a shared machine:
#
#   unshare -n bash -c 'ip link set lo up; bash bench/call_flood.sh'
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=build checkpoints=10000,100000 settle=3000 reload=0 gone=60000 hidden=0 only=
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --checkpoints) checkpoints=$2; shift 2 ;;
    --settle-ms) settle=$2; shift 2 ;;
    --reload-after) reload=$2; shift 2 ;;
    --gone-ms) gone=$2; shift 2 ;;
    --hidden) hidden=1; shift ;;
    --only) only=$2; shift 2 ;;
    *) echo "bench/call_flood.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
case "$build" in /*) ;; *) build="$repo/$build" ;; esac

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" --build "$build" --checkpoints "$checkpoints" \
    --settle-ms "$settle" --reload-after "$reload" --gone-ms "$gone" $([ "$hidden" = 1 ] && echo --hidden) \
    $([ -n "$only" ] && echo --only "$only")
fi
for t in bench_call_flood bench_floor_flood vmr-core; do
  case "$t" in vmr-core) f="$build/sim/$t" ;; *) f="$build/bench/$t" ;; esac
  [ -x "$f" ] || cmake --build "$build" -j2 --target "$t" >/dev/null
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export NO_AT_BRIDGE=1
unset VMR_CORE_URL VMR_CORE_TOKEN
export VMR_CORE_BIN="$build/sim/vmr-core"
fresh() { # command...: runs it in a fresh home with its own session bus
  local h
  h=$(mktemp -d "$work/run.XXXXXX")
  mkdir -p "$h/home" "$h/config" "$h/data" "$h/cache" "$h/runtime"
  chmod 700 "$h/runtime"
  HOME="$h/home" XDG_CONFIG_HOME="$h/config" XDG_DATA_HOME="$h/data" XDG_CACHE_HOME="$h/cache" \
    XDG_RUNTIME_DIR="$h/runtime" dbus-run-session -- "$@" 2>"$h/stderr.log" >"$h/out" || {
    echo "bench/call_flood.sh: $1 failed:" >&2
    tail -5 "$h/stderr.log" >&2
  }
  # Only the figures (the session bus's helpers write to standard output too).
  grep -E '^(floor|companion) ' "$h/out" || true
}
common=(--checkpoints "$checkpoints" --settle-ms "$settle" --reload-after "$reload" --gone-ms "$gone")
floor_args=() companion_args=()
[ "$hidden" = 1 ] && floor_args+=(--refuse-notify) && companion_args+=(--hidden)
if [ "$only" != companion ]; then
  fresh "$build/bench/bench_floor_flood" "${common[@]}" "${floor_args[@]}"
  fresh "$build/bench/bench_floor_flood" --cross-origin "${common[@]}" "${floor_args[@]}" |
    sed 's/^floor /floor_cross_origin /'
fi
[ "$only" = floor ] || fresh "$build/bench/bench_call_flood" "${common[@]}" "${companion_args[@]}"
