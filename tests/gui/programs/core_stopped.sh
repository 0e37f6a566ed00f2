# Sourced by GUI tests whose program ran the core simulator as its real core and has ended.
# Usage: check_core_stopped <case> <request log> <program output>
#          The core was asked to stop ("POST /v1/shutdown"), exited cleanly ("EXIT 0"), and the
#          core process the program reported ("core pid <n>", as the program printed it or as
#          a host echoed it after "| ") is gone. Prints "FAIL: <case>: ..." for each that is not
#          so (a core still running is killed) and then answers 1.
check_core_stopped() {
  local what=$1 log=$2 out=$3 bad=0 pid
  grep -q '^POST /v1/shutdown$' "$log" || { echo "FAIL: $what: the core was not asked to stop"; bad=1; }
  grep -q '^EXIT 0$' "$log" || { echo "FAIL: $what: the core did not exit cleanly"; bad=1; }
  pid=$(sed -nE 's/^(\| )?core pid ([0-9]+)$/\2/p' "$out" | head -1)
  if [ -z "$pid" ]; then
    echo "FAIL: $what: no core pid reported"
    bad=1
  elif kill -0 "$pid" 2>/dev/null; then
    echo "FAIL: $what: the core process $pid is still running"
    kill "$pid" 2>/dev/null
    bad=1
  fi
  return $bad
}
