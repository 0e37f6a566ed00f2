// Asks an X11 window to close the way a window manager does (WM_PROTOCOLS / WM_DELETE_WINDOW),
// which xdotool cannot do. Usage: gui_close_window <window id>
// Xlib is loaded at run time, so nothing beyond the C library is linked for it.
#include <X11/Xlib.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <class F>
F sym(void* lib, const char* name) {
  void* p = dlsym(lib, name);
  if (!p) {
    std::fprintf(stderr, "close_window: %s missing in libX11\n", name);
    std::exit(2);
  }
  return reinterpret_cast<F>(p);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <window id>\n", argv[0]);
    return 2;
  }
  char* end = nullptr;
  unsigned long id = std::strtoul(argv[1], &end, 0);
  if (!end || *end != '\0' || id == 0) {
    std::fprintf(stderr, "close_window: not a window id: %s\n", argv[1]);
    return 2;
  }
  void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "close_window: %s\n", dlerror());
    return 2;
  }
  auto open_display = sym<Display* (*)(const char*)>(lib, "XOpenDisplay");
  auto intern_atom = sym<Atom (*)(Display*, const char*, Bool)>(lib, "XInternAtom");
  auto send_event = sym<Status (*)(Display*, Window, Bool, long, XEvent*)>(lib, "XSendEvent");
  auto flush = sym<int (*)(Display*)>(lib, "XFlush");
  auto sync = sym<int (*)(Display*, Bool)>(lib, "XSync");
  auto close_display = sym<int (*)(Display*)>(lib, "XCloseDisplay");

  Display* d = open_display(nullptr);
  if (!d) {
    std::fprintf(stderr, "close_window: cannot open the display\n");
    return 2;
  }
  XEvent ev;
  std::memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = static_cast<Window>(id);
  ev.xclient.message_type = intern_atom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(intern_atom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  Status ok = send_event(d, static_cast<Window>(id), False, NoEventMask, &ev);
  flush(d);
  sync(d, False);
  close_display(d);
  return ok ? 0 : 1;
}
