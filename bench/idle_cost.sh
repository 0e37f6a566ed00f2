#!/usr/bin/env bash
# Idle cost of the companion: runs the real program (started hidden, as at log-on) with the
# core simulator as its core for a while, then reports the CPU time and the peak resident
# memory of the program and of each of its child processes (WebKit's helpers, the core).
# A measurement for the compass, not a pass/fail test.
#
#   bench/idle_cost.sh [build-dir] [seconds]      (defaults: build, 60)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
secs=${2:-60}
if [ -z "${DISPLAY:-}" ]; then exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$build" "$secs"; fi

tmp=$(mktemp -d)
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache"
mkdir -p "$HOME"
export NO_AT_BRIDGE=1
unset VMR_CORE_URL VMR_CORE_TOKEN
export VMR_CORE_BIN="$build/sim/vmr-core"
tick=$(getconf CLK_TCK)

"$build/velmora-helper" --hidden >"$tmp/stderr.log" 2>&1 &
pid=$!
cleanup() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# The process and all its descendants.
tree() {
  local todo=("$1") out=()
  while [ ${#todo[@]} -gt 0 ]; do
    local p=${todo[0]}
    todo=("${todo[@]:1}")
    out+=("$p")
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do todo+=("$c"); done
  done
  echo "${out[@]}"
}
cpu_ticks() { awk '{ s = $0; sub(/^.*\) /, "", s); split(s, f, " "); print f[12] + f[13] }' /proc/"$1"/stat 2>/dev/null || echo 0; }
name_of() { tr -d '\n' </proc/"$1"/comm 2>/dev/null || echo '?'; }
peak_kib() { awk '/^VmHWM:/ { print $2 }' /proc/"$1"/status 2>/dev/null || echo 0; }

warm=10
[ "$secs" -gt "$warm" ] || warm=0
sleep "$warm"
declare -A at_warm
for p in $(tree "$pid"); do at_warm[$p]=$(cpu_ticks "$p"); done
sleep $((secs - warm))

kill -0 "$pid" 2>/dev/null || { echo "the program ended early:"; cat "$tmp/stderr.log"; exit 1; }
printf 'Idle cost after %s s (the last %s s after a %s s warm-up count as idle)\n' "$secs" $((secs - warm)) "$warm"
printf '%-8s %-18s %12s %14s %12s\n' pid process "cpu total s" "cpu idle s" "peak RSS MiB"
total=0 idle=0 peak=0
row() { awk -v p="$1" -v n="$2" -v t="$3" -v i="$4" -v k="$5" -v hz="$tick" \
  'BEGIN { printf "%-8s %-18s %12.2f %14.2f %12.1f\n", p, n, t / hz, i / hz, k / 1024 }'; }
for p in $(tree "$pid"); do
  t=$(cpu_ticks "$p")
  w=${at_warm[$p]:-0}
  k=$(peak_kib "$p")
  row "$p" "$(name_of "$p")" "$t" $((t - w)) "$k"
  total=$((total + t)); idle=$((idle + t - w)); peak=$((peak + k))
done
row "" "all (peaks summed)" "$total" "$idle" "$peak"
