// GUI test (real GTK window under Xvfb, private session bus): the badge set on the real main
// window, and its count in the launcher-entry signal that a listener on the bus receives.
#include <gio/gio.h>

#include "badge/badge.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "gui_support.hpp"
#include "runner.hpp"

namespace {

// Puts a badge on a real window and checks the launcher-entry signals this causes, as another
// client of the session bus sees them. The listener has its own connection, main context and
// thread, and appends each signal it receives to a list guarded by a mutex. It must be subscribed
// before the badge is set, because the bus doesn't replay signals to late subscribers. The
// window's setup step starts a worker that sets 7, waits for update 1, sets 0, waits for update 2
// and then asks the program to exit.
struct Update {
  std::string uri;
  // Stays -1 if the signal carries no 64-bit "count", so a missing value can pass neither the
  // check for 7 nor the one for 0.
  int64_t count = -1;
  // A signal without "count-visible" counts as visible, so the check after clearing passes only if
  // the signal hides the count explicitly.
  bool visible = true;
};

// Listens for launcher-entry updates on a connection and a thread of its own.
class LauncherListener {
 public:
  // Blocks until the thread has subscribed or failed to connect, for 10 seconds at most. ok() then
  // tells which it was.
  LauncherListener() {
    thread_ = std::thread([this] { main(); });
    ready_.wait(std::chrono::seconds(10));
  }
  ~LauncherListener() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ok() {
    // A zero wait only reads the result: a timeout in the constructor and a failed connection both
    // give false.
    auto r = ready_.wait(std::chrono::milliseconds(0));
    return r && *r;
  }
  // Waits for the n-th update (1-based).
  std::optional<Update> nth(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    // Updates are kept, not consumed, so n counts from the first signal since the start, and one
    // that arrived before the call is returned at once.
    cv_.wait_for(lk, limit, [&] { return updates_.size() >= n; });
    if (updates_.size() < n) return std::nullopt;
    return updates_[n - 1];
  }

 private:
  void main() {
    GMainContext* ctx = g_main_context_new();
    // GDBus delivers signals to the context that is the thread's default when subscribing. Without
    // this push they would go to the global context and not to the loop run below.
    g_main_context_push_thread_default(ctx);
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    GDBusConnection* conn =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, nullptr)
                : nullptr;
    if (!conn) {
      ready_.set(false);
      return;
    }
    guint sub = g_dbus_connection_signal_subscribe(
        conn, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
          auto* self = static_cast<LauncherListener*>(data);
          Update u;
          const gchar* uri = nullptr;
          GVariant* props = nullptr;
          // "&s" borrows the string from params, so it is copied into u.uri; "@a{sv}" hands out a
          // new reference, which is released below.
          g_variant_get(params, "(&s@a{sv})", &uri, &props);
          u.uri = uri;
          g_variant_lookup(props, "count", "x", &u.count);
          // GLib writes a gboolean, which is an int, so it can't be read straight into the bool
          // member.
          gboolean visible = TRUE;
          if (g_variant_lookup(props, "count-visible", "b", &visible)) u.visible = visible;
          g_variant_unref(props);
          std::lock_guard lk(self->mu_);
          self->updates_.push_back(u);
          self->cv_.notify_all();
        },
        this, nullptr);
    // Set before ready_, so that the destructor finds a loop to quit. Without a connection it
    // stays null and the destructor only joins.
    loop_ = g_main_loop_new(ctx, FALSE);
    // Subscribed once the bus has our match rule: a round trip to the bus makes sure of it.
    GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    ready_.set(true);
    g_main_loop_run(loop_);
    g_dbus_connection_signal_unsubscribe(conn, sub);
    g_main_loop_unref(loop_);
    g_object_unref(conn);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::thread thread_;
  guitest::Waitable<bool> ready_;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Update> updates_;
};

}  // namespace

int main(int argc, char** argv) {
  guitest::start_watchdog(std::chrono::seconds(90), "gui_badge");
  guitest::Checks checks;
  LauncherListener listener;
  checks.check(listener.ok(), "the listener is on the session bus");

  guitest::Assets assets(std::map<std::string, std::string>{{"/index.html", "<!doctype html><html><body>badge</body></html>"}});
  vfw::AppContext ctx;
  ctx.identifier = "com.velmora.helper";
  ctx.csp = "default-src 'self'";
  ctx.assets = assets.table();

  auto backend = guitest::gtk_backend_or_end(argc, argv);
  vfw::Builder builder;
  builder.setup([&](vfw::AppHandle app) -> vfw::Status {
    vfw::WindowBuild b;
    b.label = "main";
    b.page = vfw::PageTarget::local("index.html");
    b.title = "badge test";
    b.inner_size = {400, 300};
    auto w = app->create_window(std::move(b));
    if (!w) return vmr::fail(w.error());
    // A thread of its own, because waiting here for signals would keep setup from returning.
    std::thread([app, &checks, &listener] {
      auto first = vmr::apply_badge(*app, 7);
      checks.check(first.ok(), "the badge is set on the real window");
      auto u = listener.nth(1, std::chrono::seconds(10));
      checks.check(u.has_value(), "the launcher-entry signal arrived");
      if (u) {
        checks.equal(u->uri, std::string("application://com.velmora.helper.desktop"), "its application");
        checks.equal(u->count, int64_t(7), "its count");
        checks.check(u->visible, "the count is visible");
      }
      auto cleared = vmr::apply_badge(*app, 0);
      checks.check(cleared.ok(), "the badge is removed from the real window");
      u = listener.nth(2, std::chrono::seconds(10));
      checks.check(u.has_value(), "the second launcher-entry signal arrived");
      if (u) {
        checks.equal(u->count, int64_t(0), "its count is 0");
        checks.check(!u->visible, "the count is hidden at 0");
      }
      app->request_exit(0);
    }).detach();
    return {};
  });
  guitest::build_run_and_end(builder, std::move(ctx), std::move(backend), {.checks = &checks});
}
