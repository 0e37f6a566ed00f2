# Sourced by GUI tests that move and resize the real program's main window under Xvfb.
# Usage: main_window_id   (prints the id of the visible window titled exactly "Velmora", if any)
#        main_window_shown   (true while that window is visible)
#        laid_out <window id> <width> <height>
#          True once the program has laid the window out at that size. GTK writes a window's
#          opaque region (_NET_WM_OPAQUE_REGION) when it gives the window a new size, which it
#          does only after it has handled every configure notice the X server sent before (each
#          earlier move and resize): the program's own record that those reached it.
#        wait_laid_out <window id> <width> <height>   (the same, waiting up to 30 s)
. "$(dirname "${BASH_SOURCE[0]}")/wait.sh"

main_window_id() {
  xdotool search --onlyvisible --name '^Velmora$' 2>/dev/null | head -n1
}

main_window_shown() {
  [ -n "$(main_window_id)" ]
}

laid_out() {
  xprop -id "$1" _NET_WM_OPAQUE_REGION 2>/dev/null | grep -q "= 0, 0, $2, $3\$"
}

wait_laid_out() {
  wait_until 30 laid_out "$@" && return 0
  echo "the window $1 was not laid out at $2x$3: $(xprop -id "$1" _NET_WM_OPAQUE_REGION 2>&1)" >&2
  return 1
}
