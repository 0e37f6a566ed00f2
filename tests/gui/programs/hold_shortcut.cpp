// Another program that holds the companion's global shortcut: grabs Ctrl+Alt+N on the root
// window of the display, prints "held" once the X server has granted the grab, and keeps it
// until it is ended. Usage: gui_hold_shortcut
// Xlib is loaded at run time, so nothing beyond the C library is linked for it.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

template <class F>
F sym(void* lib, const char* name) {
  void* p = dlsym(lib, name);
  if (!p) {
    std::fprintf(stderr, "hold_shortcut: %s missing in libX11\n", name);
    std::exit(2);
  }
  return reinterpret_cast<F>(p);
}

bool refused = false;

int note_error(Display*, XErrorEvent*) {
  refused = true;
  return 0;
}

}  // namespace

int main() {
  void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "hold_shortcut: %s\n", dlerror());
    return 2;
  }
  auto open_display = sym<Display* (*)(const char*)>(lib, "XOpenDisplay");
  auto set_error_handler = sym<XErrorHandler (*)(XErrorHandler)>(lib, "XSetErrorHandler");
  auto keysym_to_keycode = sym<KeyCode (*)(Display*, KeySym)>(lib, "XKeysymToKeycode");
  auto grab_key = sym<int (*)(Display*, int, unsigned, Window, Bool, int, int)>(lib, "XGrabKey");
  auto default_root = sym<Window (*)(Display*)>(lib, "XDefaultRootWindow");
  auto sync = sym<int (*)(Display*, Bool)>(lib, "XSync");

  Display* d = open_display(nullptr);
  if (!d) {
    std::fprintf(stderr, "hold_shortcut: cannot open the display\n");
    return 2;
  }
  set_error_handler(note_error);
  const KeyCode n = keysym_to_keycode(d, XK_n);
  if (n == 0) {
    std::fprintf(stderr, "hold_shortcut: no key for N\n");
    return 2;
  }
  grab_key(d, n, ControlMask | Mod1Mask, default_root(d), False, GrabModeAsync, GrabModeAsync);
  sync(d, False);
  if (refused) {
    std::fprintf(stderr, "hold_shortcut: the X server refused the grab\n");
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  // The grab lasts as long as the connection, which lasts until the process is ended.
  for (;;) ::pause();
}
