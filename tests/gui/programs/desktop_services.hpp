/*
 * Answers D-Bus calls for notifications and for showing files, from a thread that has its own GLib
 * context and bus connection. The constructor starts that thread and waits for its ready signal,
 * so a test asks ok() before it relies on the server. Incoming calls arrive in on_call, which
 * appends to two lists under one mutex, and the test reads them through accessors that hand out
 * copies. The destructor stops the loop and joins the thread.
 */
#pragma once
// The desktop's notification server and file manager, played on a private session bus by a GUI
// test program: records every notification shown and every item revealed, and (unless told
// not to) clicks the body of each notification that offers a default action a moment after it
// is shown. Whether it announces "body-markup" among its capabilities can change at any time.
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gui_support.hpp"

namespace guitest {

// GDBus checks the argument types of an incoming call against this text before on_call runs, so
// the format strings there have to change together with it. The order of the interfaces counts
// too: main() picks them by index, 0 for notifications and 1 for the file manager.
inline const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)XML";

// Plays the desktop's notification server and file manager on its own thread and connection.
class DesktopServices {
 public:
  // One Notify call as it arrived. Entry i of shown() belongs to the notification with id i + 1,
  // since nothing is removed from the list.
  struct Shown {
    std::string summary, body;
    std::vector<std::string> actions;  // identifier, label, identifier, label, ...
    std::string desktop_entry;  // the "desktop-entry" hint, or ""
  };

  // With `click`, the user clicks each notification's body a moment after it is shown.
  explicit DesktopServices(bool click = true, bool markup = false) : click_(click), markup_(markup) {
    // Started in the body and not in the initialiser list, so that members declared after thread_,
    // such as ready_ and conn_, exist before main() touches them.
    thread_ = std::thread([this] { main(); });
    ready_.wait(std::chrono::seconds(10));
  }
  ~DesktopServices() {
    // loop_ stays null when no connection was made; main() then returns by itself and only the
    // join is left.
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ok() {
    // A zero wait only polls: no value yet and a stored false both give false.
    auto r = ready_.wait(std::chrono::milliseconds(0));
    return r && *r;
  }
  std::vector<Shown> shown() {
    // The copy is made under the lock, so the caller can index it while the server thread goes on
    // appending.
    std::lock_guard lk(mu_);
    return shown_;
  }
  std::vector<std::string> revealed() {
    std::lock_guard lk(mu_);
    return revealed_;
  }
  // Whether GetCapabilities names "body-markup" from now on.
  void announce_markup(bool on) { markup_ = on; }

 private:
  void main() {
    GMainContext* ctx = g_main_context_new();
    // GDBus delivers calls to the context that is the thread's default when an object is
    // registered, so this has to come before the registrations.
    g_main_context_push_thread_default(ctx);
    GError* err = nullptr;
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    // A separate connection, not the process-wide one from g_bus_get: the program under test
    // shares this process but still reaches the server over the bus.
    conn_ = address ? g_dbus_connection_new_for_address_sync(
                          address,
                          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                          nullptr, nullptr, &err)
                    : nullptr;
    // Storing false releases the constructor at once; otherwise it would sit out its ten seconds.
    if (!conn_) {
      std::fprintf(stderr, "no session bus: %s\n", err ? err->message : "DBUS_SESSION_BUS_ADDRESS unset");
      ready_.set(false);
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&DesktopServices::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_connection_register_object(conn_, "/org/freedesktop/FileManager1", info->interfaces[1], &vtable, this,
                                      nullptr, nullptr);
    // Names are requested after both objects are registered, so a client that finds a name on the
    // bus also finds its object.
    for (const char* name : {"org.freedesktop.Notifications", "org.freedesktop.FileManager1"}) {
      GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
    loop_ = g_main_loop_new(ctx, FALSE);
    // Signalled before the loop runs because g_main_loop_run blocks; calls that arrive in between
    // wait in the context.
    ready_.set(true);
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    g_dbus_node_info_unref(info);
    g_object_unref(conn_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  // Runs on the server thread for both interfaces. Each branch answers inv exactly once, which
  // also gives up the reference to it; a path without an answer would leave the caller waiting for
  // its timeout.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<DesktopServices*>(data);
    std::string m = method;
    if (std::string(iface) == "org.freedesktop.FileManager1" && m == "ShowItems") {
      GVariantIter* it = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(params, "(as&s)", &it, &startup);
      const gchar* uri;
      std::lock_guard lk(self->mu_);
      while (g_variant_iter_next(it, "&s", &uri)) self->revealed_.push_back(uri);
      g_variant_iter_free(it);
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    if (m == "GetCapabilities") {
      // The list ends at the first null. With markup off that is the third slot, giving "actions"
      // and "body"; with it on, "body-markup" follows them.
      const gchar* caps[] = {"actions", "body", self->markup_ ? "body-markup" : nullptr, nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
      return;
    }
    if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "test", "velmora", "1", "1.2"));
      return;
    }
    if (m == "CloseNotification") {
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    if (m == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      GVariantIter* actions;
      GVariant* hints;
      gint32 timeout;
      // The "&s" strings point into params and are not freed, while the actions iterator and the
      // hints are owned here and released below. The replaced id is read but not used: a replacing
      // notification is recorded as a new one.
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
      Shown s{summary, body, {}, {}};
      const gchar* a;
      while (g_variant_iter_next(actions, "&s", &a)) s.actions.push_back(a);
      g_variant_iter_free(actions);
      const gchar* entry = nullptr;
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) s.desktop_entry = entry;
      g_variant_unref(hints);
      guint32 id;
      {
        // Recorded before the reply goes out, so a client that waits for its id already finds the
        // entry in shown(). The id is the new size, so the first is 1 and zero is never given out.
        std::lock_guard lk(self->mu_);
        self->shown_.push_back(s);
        id = static_cast<guint32>(self->shown_.size());
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
      const bool has_default = std::find(s.actions.begin(), s.actions.end(), "default") != s.actions.end();
      if (!self->click_ || !has_default) return;
      // The user clicks the notification's body a moment later.
      auto* click = new std::pair<DesktopServices*, guint32>(self, id);
      // g_timeout_add_full attaches to the default main context, not to this thread's own, so the
      // click goes out only while some thread runs the default loop. The last argument frees the
      // pair once the source is removed.
      g_timeout_add_full(G_PRIORITY_DEFAULT, 200,
                         [](gpointer p) -> gboolean {
                           auto* c = static_cast<std::pair<DesktopServices*, guint32>*>(p);
                           g_dbus_connection_emit_signal(c->first->conn_, nullptr, "/org/freedesktop/Notifications",
                                                         "org.freedesktop.Notifications", "ActionInvoked",
                                                         g_variant_new("(us)", c->second, "default"), nullptr);
                           // A clicked notification also closes; in the notification protocol,
                           // reason 2 means dismissed by the user.
                           g_dbus_connection_emit_signal(c->first->conn_, nullptr, "/org/freedesktop/Notifications",
                                                         "org.freedesktop.Notifications", "NotificationClosed",
                                                         g_variant_new("(uu)", c->second, 2u), nullptr);
                           return G_SOURCE_REMOVE;
                         },
                         click, [](gpointer p) { delete static_cast<std::pair<DesktopServices*, guint32>*>(p); });
      return;
    }
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }

  // Set before the thread starts and not changed afterwards, so it needs no lock; markup_ can
  // change while calls are served and is atomic.
  bool click_;
  std::atomic<bool> markup_;
  std::thread thread_;
  guitest::Waitable<bool> ready_;
  GDBusConnection* conn_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::vector<Shown> shown_;
  std::vector<std::string> revealed_;
};

}  // namespace guitest
