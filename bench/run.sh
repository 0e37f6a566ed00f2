#!/usr/bin/env bash
# The companion against the floor of a bare web view (../shared/bench/floor.cpp), side by side
# in interleaved rounds, each start with a fresh home, under Xvfb. Prints min/median/max of each
# figure and the ratio of the medians (companion / floor). A measurement, not a pass/fail test.
#
#   bash bench/run.sh [--build DIR] [--rounds N] [--idle SECS] [--calls N] [--floor FILE]
#
#   --build   the companion's build folder (default: build); its velmora-helper, sim/vmr-core and
#             bench/bench_page_calls are built here when missing
#   --rounds  interleaved rounds of the start, memory, call and quit figures (default 6)
#   --idle    length of each idle period, shown and hidden (default 60; 0 leaves them out)
#   --calls   page calls in a row per round (default 300)
#   --floor   the floor's source (default: ../shared/bench/floor.cpp beside the repository)
#   --spinner also measure the floor's idle cost with an animating spinner on its page
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=build rounds=6 idle=60 calls=300 floor_src="$repo/../shared/bench/floor.cpp" spinner=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    --calls) calls=$2; shift 2 ;;
    --floor) floor_src=$2; shift 2 ;;
    --spinner) spinner=1; shift ;;
    *) echo "bench/run.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
case "$build" in /*) ;; *) build="$repo/$build" ;; esac
[ -f "$floor_src" ] || { echo "bench/run.sh: the floor's source $floor_src is missing" >&2; exit 2; }

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" --build "$build" --rounds "$rounds" --idle "$idle" \
    --calls "$calls" --floor "$floor_src" $([ "$spinner" = 1 ] && echo --spinner)
fi

# The programs: the companion's from its build, the floor and the helpers built here.
for t in velmora-helper sim/vmr-core bench/bench_page_calls; do
  [ -x "$build/$t" ] || cmake --build "$build" -j3 --target "$(basename "$t")" >/dev/null
done
bin="$build/bench-floor"
mkdir -p "$bin"
webkit_flags=$(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
compile() { # output source libs...
  local out=$1 src=$2
  shift 2
  if [ ! -x "$bin/$out" ] || [ "$src" -nt "$bin/$out" ] || [ "$here/tools/proc_sample.hpp" -nt "$bin/$out" ]; then
    # shellcheck disable=SC2068
    g++ -std=c++20 -O2 -o "$bin/$out" "$src" $@
  fi
}
compile floor "$floor_src" $webkit_flags
compile floor_live "$here/tools/floor_live.cpp" $webkit_flags
compile probe "$here/tools/probe.cpp" -lX11 -lXdamage

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
results="$work/results"
: >"$results"
export NO_AT_BRIDGE=1
unset VMR_CORE_URL VMR_CORE_TOKEN
export VMR_CORE_BIN="$build/sim/vmr-core"

# Runs one measurement in a fresh home and files every "name=value" line under a figure name:
#   measure <who> <label-prefix> <command...>
run_n=0
measure() {
  local who=$1 prefix=$2
  shift 2
  run_n=$((run_n + 1))
  local h="$work/run$run_n"
  mkdir -p "$h/home" "$h/config" "$h/data" "$h/cache" "$h/runtime"
  chmod 700 "$h/runtime"
  local out
  out=$(HOME="$h/home" XDG_CONFIG_HOME="$h/config" XDG_DATA_HOME="$h/data" XDG_CACHE_HOME="$h/cache" \
    XDG_RUNTIME_DIR="$h/runtime" "$@" 2>"$h/stderr.log") || {
    echo "bench/run.sh: $who $prefix failed:" >&2
    tail -5 "$h/stderr.log" >&2
    return 0
  }
  echo "$out" | tr ' ' '\n' | while IFS='=' read -r name value; do
    [ -n "$name" ] && [ -n "$value" ] && printf '%s %s%s %s\n' "$who" "$prefix" "$name" "$value" >>"$results"
  done
  rm -rf "$h"
}

floor_round() {
  measure floor "" "$bin/probe" -- "$bin/floor"
  measure floor "hidden_" "$bin/probe" --hidden --settle 8 -- "$bin/floor_live" --hidden
  measure floor "shown_" "$bin/probe" -- "$bin/floor_live" --calls "$calls"
}
companion_round() {
  measure companion "" "$bin/probe" -- "$build/velmora-helper"
  measure companion "hidden_" "$bin/probe" --hidden --settle 8 -- "$build/velmora-helper" --hidden
  measure companion "" "$build/bench/bench_page_calls" "$calls"
}

for r in $(seq 1 "$rounds"); do
  echo "round $r of $rounds" >&2
  if [ $((r % 2)) = 1 ]; then floor_round; companion_round; else companion_round; floor_round; fi
done
if [ "$idle" != 0 ]; then
  echo "idle periods of $idle s" >&2
  measure floor "idle_shown_" "$bin/probe" --settle 10 --idle "$idle" -- "$bin/floor_live"
  measure companion "idle_shown_" "$bin/probe" --settle 10 --idle "$idle" -- "$build/velmora-helper"
  # The floor of a view with a clock: one line of text renewed every second, drawn without
  # accelerated compositing as the companion draws where OpenGL is software (WebKit's default
  # policy composites every change through OpenGL, several times dearer there).
  measure floor "idle_ticker_" "$bin/probe" --settle 10 --idle "$idle" -- "$bin/floor_live" --ticker --policy never
  measure floor "idle_hidden_" "$bin/probe" --hidden --settle 10 --idle "$idle" -- "$bin/floor_live" --hidden
  measure companion "idle_hidden_" "$bin/probe" --hidden --settle 10 --idle "$idle" -- "$build/velmora-helper" --hidden
  if [ "$spinner" = 1 ]; then
    for p in default never always; do
      measure floor "idle_spinner_${p}_" "$bin/probe" --settle 10 --idle "$idle" -- "$bin/floor_live" --spinner --policy "$p"
    done
  fi
fi

python3 "$here/tools/summary.py" "$results"
