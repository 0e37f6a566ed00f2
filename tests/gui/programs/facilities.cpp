// GUI test (Xvfb and a private D-Bus session bus): the desktop facilities of the GTK backend.
//
// - the shortcut text translation and the desktop entry for the deep-link schemes;
// - deep-link registration into $XDG_DATA_HOME/applications and, where xdg-mime is
//   installed, as the scheme's default handler;
// - a notification shown through a notification server on the session bus (played by this
//   program), whose click comes back to the UI thread;
// - reveal through the file manager's FileManager1 interface (also played by this program);
// - the global shortcut: registered with the X server and, when the XTEST extension can be
//   loaded, pressed.
#include <dlfcn.h>
#include <gio/gio.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "framework/gtk/gtk_backend.hpp"
#include "desktop_services.hpp"
#include "gui_support.hpp"
#include "runner.hpp"

namespace {

// ---------------------------------------------------------------- pressing keys (XTEST)

// Presses Ctrl+Alt+N through the XTEST extension, loaded at run time. Answers false when the
// libraries are not there.
bool press_ctrl_alt_n() {
  // Loaded by name so that the program neither links against these libraries nor needs their
  // headers; where one is absent, the caller skips the key press.
  void* x11 = dlopen("libX11.so.6", RTLD_NOW);
  void* xtst = dlopen("libXtst.so.6", RTLD_NOW);
  if (!x11 || !xtst) return false;
  using OpenDisplay = void* (*)(const char*);
  using StringToKeysym = unsigned long (*)(const char*);
  using KeysymToKeycode = unsigned char (*)(void*, unsigned long);
  using FakeKey = int (*)(void*, unsigned int, int, unsigned long);
  using Flush = int (*)(void*);
  using CloseDisplay = int (*)(void*);
  // The aliases spell out Xlib's C signatures without its headers: a display is an opaque pointer,
  // a keysym an unsigned long and a keycode an unsigned char.
  auto open = reinterpret_cast<OpenDisplay>(dlsym(x11, "XOpenDisplay"));
  auto keysym = reinterpret_cast<StringToKeysym>(dlsym(x11, "XStringToKeysym"));
  auto keycode = reinterpret_cast<KeysymToKeycode>(dlsym(x11, "XKeysymToKeycode"));
  auto flush = reinterpret_cast<Flush>(dlsym(x11, "XFlush"));
  auto close = reinterpret_cast<CloseDisplay>(dlsym(x11, "XCloseDisplay"));
  auto fake = reinterpret_cast<FakeKey>(dlsym(xtst, "XTestFakeKeyEvent"));
  if (!open || !keysym || !keycode || !flush || !close || !fake) return false;
  // A null name makes Xlib use DISPLAY. This is a connection apart from GTK's, so the keys reach
  // the program through the X server.
  void* dpy = open(nullptr);
  if (!dpy) return false;
  const unsigned int keys[] = {keycode(dpy, keysym("Control_L")), keycode(dpy, keysym("Alt_L")),
                               keycode(dpy, keysym("n"))};
  // Modifiers go down first and the keys come up in reverse: Ctrl, Alt, N down, then N, Alt, Ctrl
  // up. N is therefore pressed while both modifiers are held, which the shortcut needs.
  for (auto k : keys) fake(dpy, k, 1, 0);
  for (int i = 2; i >= 0; --i) fake(dpy, keys[i], 0, 0);
  flush(dpy);
  close(dpy);
  // True means only that the events were sent; whether the shortcut fired is for the caller to
  // wait for.
  return true;
}

}  // namespace

// The pure translations come first, as they need no backend. The rest needs a running UI loop, so
// a worker thread makes the calls and waits while the main thread stays inside backend->run and
// can deliver the callbacks.
int main(int argc, char** argv) {
  guitest::start_watchdog(std::chrono::seconds(90), "gui_facilities");
  guitest::Checks checks;

  // ---- pure translations ----
  struct AccelCase {
    const char* in;
    const char* want;  // nullptr: refused
  };
  // Seven accepted spellings, then five refused ones. "Ctrl++" and "Alt+" mark the border in
  // splitting: in the first the last plus is the key itself, in the second no key follows the
  // separator. "N" is refused for want of a modifier, and a lower-case n gives the same result as
  // N.
  const AccelCase accels[] = {
      {"CommandOrControl+Alt+N", "<Ctrl><Alt>N"}, {"CmdOrCtrl+Shift+F5", "<Ctrl><Shift>F5"},
      {"Alt+Space", "<Alt>space"},               {"Ctrl+Alt+n", "<Ctrl><Alt>N"},
      {"Super+PageUp", "<Super>Page_Up"},        {"Ctrl++", "<Ctrl>plus"},
      {"Shift+1", "<Shift>1"},                   {"N", nullptr},
      {"Alt+", nullptr},                         {"Hyper+N", nullptr},
      {"Ctrl+F25", nullptr},                     {"", nullptr},
  };
  for (const auto& c : accels) {
    auto got = vfw::gtk::keybinder_accelerator(c.in);
    // The check's text includes want, which must not be null there, so refused cases take the
    // other branch.
    if (c.want) checks.check(got && *got == c.want, std::string("accelerator \"") + c.in + "\" -> " + c.want);
    else checks.check(!got, std::string("accelerator \"") + c.in + "\" is refused");
  }

  {
    auto e = vfw::gtk::deep_link_desktop_entry("/opt/My App/velmora-helper", {"velmora"});
    checks.check(e && e->file_name == "velmora-helper-handler.desktop", "desktop entry file name");
    // The newlines around the searched text make it match a whole line, not the tail of another
    // key or a longer value.
    checks.check(e && e->contents.find("\nExec=\"/opt/My App/velmora-helper\" %u\n") != std::string::npos,
                 "Exec quotes the program path and passes the link");
    checks.check(e && e->contents.find("\nMimeType=x-scheme-handler/velmora;\n") != std::string::npos,
                 "MimeType names the scheme");
    // Two layers of escaping add up here. Quoting an Exec argument puts a backslash before $, a
    // quote and a backslash, and the string rules of desktop entries then double each backslash.
    // So $ becomes \\$, a quote becomes \\" and one backslash becomes four. A % is doubled
    // instead, because a single one starts a field code such as %u.
    auto odd = vfw::gtk::deep_link_desktop_entry("/opt/a$b%c\\d\"e/prog", {"velmora"});
    checks.check(odd && odd->contents.find("\nExec=\"/opt/a\\\\$b%%c\\\\\\\\d\\\\\"e/prog\" %u\n") != std::string::npos,
                 "Exec escapes $, %, backslash and quote");
    // A semicolon separates MimeType items, and a newline would start another line of the entry,
    // so neither can be allowed through from the caller's values.
    checks.check(!vfw::gtk::deep_link_desktop_entry("/opt/prog", {"velmora;x"}), "a scheme with ';' is refused");
    checks.check(!vfw::gtk::deep_link_desktop_entry("/opt/pro\ng", {"velmora"}), "a path with a newline is refused");
    checks.check(!vfw::gtk::deep_link_desktop_entry("/opt/prog", {}), "no scheme is refused");
  }

  auto backend = guitest::gtk_backend_or_end(argc, argv);
  auto facilities = make_gtk_facilities();
  checks.check(facilities.notifier && facilities.opener && facilities.global_shortcut && facilities.deep_links &&
                   facilities.autostart,
               "the desktop facilities are supplied");
  checks.check(!facilities.single_instance && !facilities.process,
               "single instance and process control are left to others");
  {
    // Log-on start: the user's autostart entry starts this very program hidden.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // The empty fallback only keeps the path from being built from a null pointer. With
    // XDG_CONFIG_HOME unset, the test on config below fails before enable() is called.
    const auto entry = std::filesystem::path(config ? config : "") / "autostart" / "Velmora.desktop";
    std::error_code ec;
    // The expected Exec line holds the resolved path of this executable. With the error code, a
    // failed lookup gives an empty path and a failed check, not an exception.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    checks.check(config && facilities.autostart->enable(), "log-on start is switched on");
    std::ifstream in(entry);
    std::stringstream text;
    text << in.rdbuf();
    checks.check(text.str().find("\nExec=\"" + self.string() + "\" --hidden\n") != std::string::npos,
                 "the entry starts this program hidden");
    // The fallback is the wrong answer in both queries, false here and true after switching off,
    // so a query that fails cannot pass for the expected state.
    checks.check(facilities.autostart->is_enabled().value_or(false), "log-on start reads as on");
    checks.check(facilities.autostart->disable() && !std::filesystem::exists(entry), "switched off, the entry is gone");
    checks.check(!facilities.autostart->is_enabled().value_or(true), "log-on start reads as off");
  }

  // The default id belongs to no running thread, so a comparison made before it is set comes out
  // false.
  std::atomic<std::thread::id> ui_thread{};
  vfw::Backend* b = backend.get();
  std::thread worker;
  int code = backend->run([&] {
    // Stored before the worker is created, so each handler that compares against it sees the UI
    // thread's id.
    ui_thread = std::this_thread::get_id();
    // The facilities are used from another thread, as the program's workers do.
    worker = std::thread([&, b] {
      const std::filesystem::path data = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
      const std::filesystem::path home = std::getenv("HOME") ? std::getenv("HOME") : "/tmp";

      // ---- deep links ----
      auto st = facilities.deep_links->register_schemes({"velmora"});
      checks.check(st.ok(), "registering the deep-link scheme" + (st ? std::string() : ": " + st.error().text()));
      // The file name comes from the executable's own name, so renaming this test program means
      // changing it here and in the xdg-mime check below.
      auto entry_path = data / "applications" / "gui_facilities-handler.desktop";
      std::ifstream in(entry_path);
      std::string entry((std::istreambuf_iterator<char>(in)), {});
      const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
      checks.check(entry.find("\nExec=\"" + self + "\" %u\n") != std::string::npos, "the entry runs this program");
      checks.check(entry.find("x-scheme-handler/velmora;") != std::string::npos, "the entry handles the scheme");
      // The shell prints a path when the tool exists and nothing when it does not.
      if (guitest::run_capture("command -v xdg-mime").empty()) {
        std::fprintf(stderr, "note: xdg-mime is not installed; the default handler is not checked\n");
      } else {
        checks.equal(guitest::run_capture("xdg-mime query default x-scheme-handler/velmora 2>/dev/null"),
                     std::string("gui_facilities-handler.desktop"), "the entry is the scheme's default handler");
      }
      checks.check(!facilities.deep_links->register_schemes({"Bad Scheme"}).ok(), "an invalid scheme is refused");

      // Clicking is on by default, so each notification below that offers a default action gets
      // its click. The services must own their bus names before the first show().
      guitest::DesktopServices services;
      checks.check(services.ok(), "the test's desktop services are on the session bus");

      // ---- notification and its click ----
      guitest::Waitable<bool> clicked;
      vfw::Notification n;
      n.title = "Velmora";
      n.body = "发布完成";
      // The handler records which thread it ran on, so the two checks below can tell a click that
      // never came from one delivered on the wrong thread.
      n.on_click = [&] { clicked.set(std::this_thread::get_id() == ui_thread.load()); };
      st = facilities.notifier->show(n);
      checks.check(st.ok(), "showing a notification" + (st ? std::string() : ": " + st.error().text()));
      auto click = clicked.wait(std::chrono::seconds(10));
      checks.check(click.has_value(), "the notification's click came back");
      checks.check(click && *click, "the click handler ran on the UI thread");
      auto shown = services.shown();
      checks.check(shown.size() == 1 && shown[0].summary == "Velmora" && shown[0].body == "发布完成",
                   "the server got the title and body");
      checks.check(shown.size() == 1 && std::find(shown[0].actions.begin(), shown[0].actions.end(), "default") !=
                                             shown[0].actions.end(),
                   "the notification has a default action");

      // The same from the UI thread itself.
      guitest::Waitable<bool> clicked2;
      guitest::Waitable<bool> shown2;
      vfw::Notification n2;
      n2.title = "Velmora";
      n2.body = "second";
      n2.on_click = [&] { clicked2.set(std::this_thread::get_id() == ui_thread.load()); };
      // Posted to the UI thread, so show() runs on the thread that also has to deliver the click.
      // The worker does the waiting, since waiting on the UI thread would stop its loop.
      b->post([&] { shown2.set(facilities.notifier->show(n2).ok()); });
      auto ok2 = shown2.wait(std::chrono::seconds(10));
      checks.check(ok2 && *ok2, "showing a notification on the UI thread");
      auto click2 = clicked2.wait(std::chrono::seconds(10));
      checks.check(click2 && *click2, "its click came back on the UI thread");
      checks.equal(services.shown().size(), size_t(2), "the server got both notifications");

      // ---- reveal ----
      auto file = home / "报告 1.ZIP";
      // The temporary stream closes at the end of the statement, so the file is complete on disk
      // before reveal() is called.
      std::ofstream(file) << "zip";
      st = facilities.opener->reveal(file);
      checks.check(st.ok(), "revealing a file" + (st ? std::string() : ": " + st.error().text()));
      auto revealed = services.revealed();
      // Three slashes mean an empty host and an absolute path. The name has to arrive
      // percent-encoded as UTF-8: 报 is E6 8A A5, 告 is E5 91 8A and the space is 20.
      checks.check(revealed.size() == 1 && revealed[0].rfind("file:///", 0) == 0 &&
                       revealed[0].find("%E6%8A%A5%E5%91%8A%201.ZIP") != std::string::npos,
                   "the file manager was asked to show the file's URI");
      checks.check(!facilities.opener->reveal(home / "missing.zip").ok(), "revealing a missing file fails");

      // ---- global shortcut ----
      guitest::Waitable<bool> pressed;
      // Registered before the keys are sent, as a press without a registration would reach no
      // handler.
      st = facilities.global_shortcut->register_shortcut(
          "CommandOrControl+Alt+N", [&] { pressed.set(std::this_thread::get_id() == ui_thread.load()); });
      checks.check(st.ok(), "registering the global shortcut" + (st ? std::string() : ": " + st.error().text()));
      checks.check(!facilities.global_shortcut->register_shortcut("Hyper+N", [] {}).ok(),
                   "an unknown modifier is refused");
      if (press_ctrl_alt_n()) {
        auto p = pressed.wait(std::chrono::seconds(10));
        checks.check(p.has_value(), "pressing Ctrl+Alt+N runs the handler");
        checks.check(p && *p, "the shortcut handler ran on the UI thread");
      } else {
        std::fprintf(stderr, "note: XTEST could not be loaded; the key press is not checked\n");
      }
      // The last step of the worker: it makes backend->run return with code 0, and failed checks
      // are brought in later by the verdict.
      b->request_exit(0);
    });
  });
  // The worker writes to checks, so it has to finish before the verdict reads them. It is not
  // joinable if run() returned without calling the start-up function.
  if (worker.joinable()) worker.join();
  guitest::end_program(guitest::verdict(code, {.checks = &checks}));
}
