# Sourced by GUI scripts that start the companion by hand.
#   use_private_home
#     Sets `home` to a new temporary folder and points HOME, the XDG folders and the runtime
#     folder (0700) into it, so that no settings, session or single-instance socket of another
#     run is found; GTK's accessibility bridge and Mesa's shader cache are switched off.
#   fail <text>
#     Prints "FAIL: <text>" and the program's output kept in $home/run.log, and ends the script.
use_private_home() {
  home=$(mktemp -d)
  export HOME="$home/home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    XDG_RUNTIME_DIR="$home/run"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  export NO_AT_BRIDGE=1 GTK_A11Y=none MESA_SHADER_CACHE_DISABLE=true
}

fail() {
  echo "FAIL: $*"
  [ -f "$home/run.log" ] && sed 's/^/  | /' "$home/run.log"
  exit 1
}
