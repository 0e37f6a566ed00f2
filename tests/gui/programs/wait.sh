# Sourced by GUI tests (console_sim.sh and main_window.sh source it): the one way a test script
# waits for something to happen.
#
# Usage: wait_until [--every <seconds>] [--alive <pid>] <seconds> <command> [args...]
#          Runs the command again and again until it succeeds. Answers 0 once it has; 1 when it
#          has not within <seconds> (counted in tries, one every 0.1 s unless --every gives
#          another pause); 2 as soon as the process <pid> given with --alive has ended.
#        process_ended <pid>   (true once nothing runs under that process id)
wait_until() {
  local every=0.1 alive="" limit tries i
  while :; do
    case ${1-} in
      --every) every=$2; shift 2 ;;
      --alive) alive=$2; shift 2 ;;
      *) break ;;
    esac
  done
  limit=$1
  shift
  tries=$(awk -v l="$limit" -v e="$every" 'BEGIN { n = int(l / e + 0.5); print (n < 1 ? 1 : n) }')
  for ((i = 0; i < tries; i++)); do
    "$@" && return 0
    if [ -n "$alive" ] && process_ended "$alive"; then return 2; fi
    sleep "$every"
  done
  return 1
}

process_ended() {
  ! kill -0 "$1" 2>/dev/null
}
