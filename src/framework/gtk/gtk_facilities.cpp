// Desktop facilities of the GTK backend: notifications (libnotify), the global shortcut
// (keybinder), the opener (GIO, the file manager's D-Bus interface) and the deep-link
// scheme registration (a desktop entry plus xdg-mime).
#include <keybinder.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>

#include "common/diag.hpp"
#include "framework/gtk/glib_ref.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/gtk_internal.hpp"
#include "framework/xdg_autostart.hpp"
#include "platform/autostart_entries.hpp"
#include "platform/files.hpp"

namespace vfw::gtk {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// ---------------------------------------------------------------- notifications

// Whether the notification server reads bodies as markup (it names "body-markup" among its
// capabilities). A server that cannot be asked counts as one that does, so that nothing in a
// text is ever taken for markup.
bool server_reads_markup() {
  GStringListPtr caps(notify_get_server_caps());
  if (!caps) return true;
  for (GList* c = caps.get(); c; c = c->next)
    if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) return true;
  return false;
}

// The text with the three characters that markup reads ("&", "<", ">") written as entities.
std::string escape_notification_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

class LibnotifyNotifier : public Notifier {
 public:
  void set_sender(NotificationSender sender) override {
    std::lock_guard lk(mu_);
    sender_ = std::move(sender);
  }

  Status show(const Notification& n) override {
    NotificationSender sender;
    {
      std::lock_guard lk(mu_);
      sender = sender_;
    }
    // libnotify is used from the UI thread only: its D-Bus proxy then delivers the click there.
    return vfw::ask_ui([n, sender]() -> Status {
      if (!notify_is_initted()) {
        const char* name = g_get_application_name();
        if (!notify_init(name && *name ? name : "velmora-helper"))
          return vmr::fail_text("the notification service could not be set up");
      }
      // The texts are plain: a server that reads the body as markup gets it escaped. The
      // summary is never markup.
      const std::string body = server_reads_markup() ? escape_notification_markup(n.body) : n.body;
      NotifyNotification* nn = notify_notification_new(n.title.c_str(), body.c_str(), nullptr);
      if (!sender.desktop_entry.empty())
        notify_notification_set_hint_string(nn, "desktop-entry", sender.desktop_entry.c_str());
      if (n.on_click) {
        notify_notification_add_action(
            nn, "default", sender.default_action_label.c_str(),
            [](NotifyNotification*, char*, gpointer data) { user_data<std::function<void()>>(data)(); },
            to_user_data(n.on_click), free_user_data<std::function<void()>>);
      }
      // The notification stays alive until the server closes it, so its action still works.
      g_signal_connect(nn, "closed", G_CALLBACK(+[](NotifyNotification* self, gpointer) { g_object_unref(self); }),
                       nullptr);
      // Our own reference is handed to the "closed" handler once the notification is up.
      auto owned = adopt(nn);
      GErrorHolder err;
      if (!notify_notification_show(nn, err.out()))
        return vmr::fail_text("the notification was not shown: " + err.text());
      (void)owned.release();
      return {};
    });
  }

 private:
  std::mutex mu_;
  NotificationSender sender_;
};

// ---------------------------------------------------------------- global shortcut

// The keybinder warning held back on this thread, if any (see QuietBindingRefusal).
thread_local const std::string* quiet_binding_refusal = nullptr;

void hold_back_binding_refusal(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (quiet_binding_refusal && message && *quiet_binding_refusal == message) return;
  g_log_default_handler(domain, level, message, nullptr);
}

// While it lives, keybinder's warning that it could not bind `keys` ("Binding '<keys>'
// failed!", a warning of GLib's default domain, which GLib writes after a blank line) is not
// written: the caller reports the refusal in its own words. Only that message, logged on this
// thread, is held back; every other warning of the domain goes to GLib's default handler as
// before. Lives on the UI thread around one bind.
class QuietBindingRefusal {
 public:
  explicit QuietBindingRefusal(const std::string& keys)
      : text_("Binding '" + keys + "' failed!"), outer_(quiet_binding_refusal) {
    quiet_binding_refusal = &text_;
    handler_ = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, hold_back_binding_refusal, nullptr);
  }
  ~QuietBindingRefusal() {
    g_log_remove_handler(nullptr, handler_);
    quiet_binding_refusal = outer_;
  }
  QuietBindingRefusal(const QuietBindingRefusal&) = delete;
  QuietBindingRefusal& operator=(const QuietBindingRefusal&) = delete;

 private:
  std::string text_;
  const std::string* outer_;
  guint handler_ = 0;
};

class KeybinderShortcut : public GlobalShortcut {
 public:
  Status register_shortcut(const std::string& accelerator, std::function<void()> handler) override {
    auto keys = keybinder_accelerator(accelerator);
    if (!keys) return vmr::fail(keys.error());
    return vfw::ask_ui([keys = *keys, accelerator, handler = std::move(handler)]() -> Status {
      static bool initialised = false;
      if (!initialised) {
        keybinder_init();
        initialised = true;
      }
      if (!keybinder_supported()) return vmr::fail_text("global shortcuts are not supported on this display");
      using Handler = std::function<void()>;
      gpointer h = to_user_data<Handler>(handler);
      bool bound;
      {
        QuietBindingRefusal quiet(keys);
        bound = keybinder_bind_full(
            keys.c_str(), [](const char*, void* data) { user_data<Handler>(data)(); }, h, free_user_data<Handler>);
      }
      if (!bound) {
        // A refused binding keeps nothing: the handler is ours to free.
        free_user_data<Handler>(h);
        return vmr::fail_text("the shortcut " + accelerator + " could not be registered");
      }
      return {};
    });
  }
};

// ---------------------------------------------------------------- opener

Status launch_default(const std::string& uri) {
  GErrorHolder err;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, err.out())) return vmr::fail_text(err.text());
  return {};
}

class GioOpener : public Opener {
 public:
  Status open_url(const std::string& url) override {
    auto st = launch_default(url);
    if (!st) return vmr::fail_text("cannot open " + url + ": " + st.error().text());
    return {};
  }

  Status reveal(const std::filesystem::path& path) override {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    if (ec || !std::filesystem::exists(abs, ec)) return vmr::fail_text("no such file: " + path.string());
    GErrorHolder err;
    GCharPtr uri(g_filename_to_uri(abs.c_str(), nullptr, err.out()));
    if (!uri) return vmr::fail_text("cannot show " + path.string() + ": " + err.text());
    std::string file_uri = uri.get();

    // The file manager selects the file in its folder when it offers FileManager1.
    std::string why;
    if (auto bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()))) {
      GVariantBuilder items;
      g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&items, "s", file_uri.c_str());
      GVariantPtr r(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.FileManager1",
                                                "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                                "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, err.out()));
      if (r) return {};
      why = err.text();
    } else {
      why = err.text();
    }

    // Otherwise the folder is opened.
    GCharPtr dir_uri(g_filename_to_uri(abs.parent_path().c_str(), nullptr, nullptr));
    if (!dir_uri) return vmr::fail_text("cannot show " + path.string() + ": " + why);
    auto st = launch_default(dir_uri.get());
    if (!st) return vmr::fail_text("cannot show " + path.string() + ": " + why + "; " + st.error().text());
    return {};
  }
};

// ---------------------------------------------------------------- dialogs

// A dialog lives on the UI thread while the asking thread waits for its answer. The answer is
// a response id (GTK_RESPONSE_* or one of ours) and the state of the check box.
struct DialogWait {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> response;
  bool checked = false;
};

constexpr int kConfirmResponse = 1;
constexpr int kCancelResponse = 2;

// The owner's toplevel when that window exists and still has one (UI thread).
GtkWindow* owner_window(App& app, const std::string& label) {
  if (label.empty()) return nullptr;
  vfw::Window w = app.get_window(label);
  if (!w) return nullptr;
  auto impl = std::dynamic_pointer_cast<GtkWindowImpl>(w.impl());
  if (!impl || !impl->toplevel()) return nullptr;
  return GTK_WINDOW(impl->toplevel());
}

// Shows `build()`'s dialog on the UI thread, modal to its owner, and waits for the response.
// Escape and the close button give GTK_RESPONSE_DELETE_EVENT. Fails on the UI thread (which
// must keep turning), when the dialog cannot be made, and when the loop ends first.
Result<std::pair<int, bool>> run_dialog(App& app, const std::function<GtkWidget*(GtkWidget** check)>& build) {
  if (on_ui_thread()) return vmr::fail_text("a dialog cannot wait on the UI thread");
  auto wait = std::make_shared<DialogWait>();
  bool made = false;
  auto shown = app.run_on_ui_sync([&]() {
    GtkWidget* check = nullptr;
    GtkWidget* dialog = build(&check);
    if (!dialog) return;
    struct Answer {
      std::shared_ptr<DialogWait> wait;
      GtkWidget* check;
    };
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* a = &user_data<Answer>(data);
          {
            std::lock_guard lk(a->wait->mu);
            if (!a->wait->response) {
              a->wait->response = response;
              a->wait->checked = a->check && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(a->check));
            }
          }
          a->wait->cv.notify_all();
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        to_user_data(Answer{wait, check}), free_closure_data<Answer>, GConnectFlags(0));
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
    made = true;
  });
  if (!shown) return vmr::fail(shown.error());
  if (!made) return vmr::fail_text("the dialog could not be made");
  std::unique_lock lk(wait->mu);
  for (;;) {
    if (wait->response) return std::make_pair(*wait->response, wait->checked);
    if (app.ui_gate().ended()) return vmr::fail_text(kLoopEndedText);
    wait->cv.wait_for(lk, std::chrono::milliseconds(200));
  }
}

// GtkMessageDialog sets its own title; ours carries the application's name.
GtkWidget* message_dialog(GtkWindow* owner, GtkMessageType type, const std::string& title,
                          const std::string& primary, const std::string& secondary) {
  GtkWidget* dialog = gtk_message_dialog_new(owner, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             type, GTK_BUTTONS_NONE, "%s", primary.c_str());
  if (!secondary.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), owner ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(dialog), TRUE);
  return dialog;
}

class GtkDialogs : public Dialogs {
 public:
  Result<ConfirmAnswer> confirm(App& app, const ConfirmDialog& d) override {
    auto r = run_dialog(app, [&](GtkWidget** check) -> GtkWidget* {
      GtkWidget* dialog = message_dialog(owner_window(app, d.owner_label), GTK_MESSAGE_OTHER, d.title,
                                         d.instruction, d.content);
      gtk_dialog_add_button(GTK_DIALOG(dialog), d.confirm_label.c_str(), kConfirmResponse);
      gtk_dialog_add_button(GTK_DIALOG(dialog), d.cancel_label.c_str(), kCancelResponse);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), kCancelResponse);
      if (!d.check_label.empty()) {
        *check = gtk_check_button_new_with_label(d.check_label.c_str());
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(*check), FALSE);
        gtk_widget_set_name(*check, "confirm-check");
        GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
        gtk_box_pack_end(GTK_BOX(area), *check, FALSE, FALSE, 0);
      }
      // The cancelling button has the focus, so Enter alone never confirms.
      if (GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), kCancelResponse))
        gtk_widget_grab_focus(cancel);
      return dialog;
    });
    if (!r) return vmr::fail(r.error());
    ConfirmAnswer a;
    a.confirmed = r->first == kConfirmResponse;
    a.checked = a.confirmed && r->second;
    return a;
  }

  Result<bool> ok_cancel(App& app, const OkCancelBox& box) override {
    auto r = run_dialog(app, [&](GtkWidget**) -> GtkWidget* {
      GtkWidget* dialog =
          message_dialog(owner_window(app, box.owner_label), GTK_MESSAGE_QUESTION, box.caption, box.text, "");
      gtk_dialog_add_button(GTK_DIALOG(dialog), "确定", GTK_RESPONSE_OK);
      gtk_dialog_add_button(GTK_DIALOG(dialog), "取消", GTK_RESPONSE_CANCEL);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      return dialog;
    });
    if (!r) return vmr::fail(r.error());
    return r->first == GTK_RESPONSE_OK;
  }
};

// ---------------------------------------------------------------- deep links

bool valid_scheme(const std::string& s) {
  if (s.empty() || !std::islower(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::islower(c) || std::isdigit(c) || c == '+' || c == '-' || c == '.';
  });
}

// One argument of a desktop entry's Exec key: quoted, with the quoting and the key-file
// escapes of the desktop entry format, and '%' doubled.
Result<std::string> exec_argument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return vmr::fail_text("the program path has a control character");
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;  // key-file string escape: a backslash is written as two
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string file_id_part(const std::string& name) {
  std::string out;
  for (char c : name) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '-';
  return out.empty() ? "program" : out;
}

class DesktopEntryDeepLinks : public DeepLinks {
 public:
  Status register_schemes(const std::vector<std::string>& schemes) override {
    std::error_code ec;
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return vmr::fail_text("cannot find the program's path: " + ec.message());
    auto entry = deep_link_desktop_entry(program.string(), schemes);
    if (!entry) return vmr::fail(entry.error());

    std::filesystem::path dir = std::filesystem::path(g_get_user_data_dir()) / "applications";
    std::filesystem::create_directories(dir, ec);
    if (ec) return vmr::fail_text("cannot create " + dir.string() + ": " + ec.message());
    if (auto st = vmr::platform::write_file_atomically(dir / entry->file_name, entry->contents, 0644); !st) return st;

    // Make this entry the handler of the schemes, where the desktop's tool is installed.
    GCharPtr xdg_mime(g_find_program_in_path("xdg-mime"));
    if (!xdg_mime) return {};
    std::string tool = xdg_mime.get();
    for (const auto& scheme : schemes) {
      std::string mime = "x-scheme-handler/" + scheme;
      const gchar* argv[] = {tool.c_str(), "default", entry->file_name.c_str(), mime.c_str(), nullptr};
      gchar* err_out_raw = nullptr;
      gint status = 0;
      GErrorHolder err;
      const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                                    nullptr, nullptr, &err_out_raw, &status, err.out());
      GCharPtr err_out(err_out_raw);
      if (!ran) return vmr::fail_text("xdg-mime could not run: " + err.text());
      std::string text = err_out ? err_out.get() : "";
      if (!g_spawn_check_wait_status(status, err.out())) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return vmr::fail_text("xdg-mime could not make " + entry->file_name + " the handler of " + mime + ": " +
                              (text.empty() ? err.text() : text));
      }
    }
    return {};
  }
};

}  // namespace

// ---------------------------------------------------------------- pure helpers

Result<std::string> keybinder_accelerator(const std::string& accelerator) {
  static const std::map<std::string, std::string> modifiers = {
      {"commandorcontrol", "<Ctrl>"}, {"commandorctrl", "<Ctrl>"}, {"cmdorctrl", "<Ctrl>"},  {"cmdorcontrol", "<Ctrl>"},
      {"control", "<Ctrl>"},          {"ctrl", "<Ctrl>"},          {"alt", "<Alt>"},         {"option", "<Alt>"},
      {"shift", "<Shift>"},           {"super", "<Super>"},        {"command", "<Super>"},   {"cmd", "<Super>"},
      {"meta", "<Super>"}};
  static const std::map<std::string, std::string> named_keys = {
      {"space", "space"},     {"enter", "Return"},        {"return", "Return"},      {"tab", "Tab"},
      {"escape", "Escape"},   {"esc", "Escape"},          {"backspace", "BackSpace"}, {"delete", "Delete"},
      {"del", "Delete"},      {"insert", "Insert"},       {"home", "Home"},          {"end", "End"},
      {"pageup", "Page_Up"},  {"pagedown", "Page_Down"},  {"up", "Up"},              {"down", "Down"},
      {"left", "Left"},       {"right", "Right"},         {"plus", "plus"},          {"minus", "minus"},
      {"-", "minus"},         {"=", "equal"},             {",", "comma"},            {".", "period"},
      {"/", "slash"},         {";", "semicolon"},         {"'", "apostrophe"},       {"[", "bracketleft"},
      {"]", "bracketright"},  {"\\", "backslash"},        {"`", "grave"}};

  auto bad = [&](const std::string& why) {
    return vmr::fail_text("invalid shortcut \"" + accelerator + "\": " + why);
  };
  std::vector<std::string> parts;
  std::string cur;
  for (size_t i = 0; i < accelerator.size(); ++i) {
    char c = accelerator[i];
    // "Ctrl++" names the plus key.
    if (c == '+' && !(cur.empty() && i + 1 == accelerator.size() && !parts.empty())) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  if (parts.size() < 2) return bad("a shortcut needs at least one modifier and a key");

  std::string mods;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = modifiers.find(lower(parts[i]));
    if (it == modifiers.end()) return bad("unknown modifier \"" + parts[i] + "\"");
    if (mods.find(it->second) == std::string::npos) mods += it->second;
  }
  const std::string& key = parts.back();
  std::string lk = lower(key);
  std::string sym;
  if (key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0]))) {
    sym = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(key[0]))));
  } else if (key.size() == 1 && std::isdigit(static_cast<unsigned char>(key[0]))) {
    sym = key;
  } else if (key == "+") {
    sym = "plus";
  } else if (lk.size() >= 2 && lk[0] == 'f' && std::all_of(lk.begin() + 1, lk.end(), ::isdigit) &&
             std::stoi(lk.substr(1)) >= 1 && std::stoi(lk.substr(1)) <= 24) {
    sym = "F" + lk.substr(1);
  } else if (auto it = named_keys.find(lk); it != named_keys.end()) {
    sym = it->second;
  } else {
    return bad(key.empty() ? "no key" : "unknown key \"" + key + "\"");
  }
  return mods + sym;
}

Result<DesktopEntry> deep_link_desktop_entry(const std::string& program_path, const std::vector<std::string>& schemes) {
  if (schemes.empty()) return vmr::fail_text("no deep-link scheme to register");
  for (const auto& s : schemes)
    if (!valid_scheme(s)) return vmr::fail_text("invalid deep-link scheme \"" + s + "\"");
  if (program_path.empty() || program_path[0] != '/') return vmr::fail_text("the program path is not absolute");
  auto exec = exec_argument(program_path);
  if (!exec) return vmr::fail(exec.error());
  std::string base = std::filesystem::path(program_path).filename().string();
  DesktopEntry e;
  e.file_name = file_id_part(base) + "-handler.desktop";
  std::string mime;
  for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
  std::string name;
  for (char c : base) {
    if (c == '\\') name += '\\';
    name += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
  }
  e.contents = "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=" + name + "\n"
               "Exec=" + *exec + " %u\n"
               "Terminal=false\n"
               "NoDisplay=true\n"
               "MimeType=" + mime + "\n";
  return e;
}

}  // namespace vfw::gtk

vfw::FacilityImpls make_gtk_facilities() {
  vfw::FacilityImpls f;
  f.notifier = std::make_shared<vfw::gtk::LibnotifyNotifier>();
  f.global_shortcut = std::make_shared<vfw::gtk::KeybinderShortcut>();
  f.opener = std::make_shared<vfw::gtk::GioOpener>();
  f.deep_links = std::make_shared<vfw::gtk::DesktopEntryDeepLinks>();
  f.dialogs = std::make_shared<vfw::gtk::GtkDialogs>();
  // Log-on start: the user's autostart entry "Velmora.desktop" starts this very program hidden.
  std::error_code ec;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) program.clear();  // enabling then fails with the reason; reading still works
  f.autostart = std::make_shared<vfw::XdgAutostart>(std::make_shared<vmr::platform::LinuxAutostartEntries>(), "Velmora",
                                                     std::move(program), std::vector<std::string>{"--hidden"});
  return f;
}
