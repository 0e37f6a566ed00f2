// GUI test (real WebKitGTK under Xvfb, private session bus): a toast shown through libnotify to
// a notification server on the bus, whose default action (the user's click) opens the
// notification's route: the page on screen receives the cancelable
// "velmora:notification-open" event and navigates unless it cancels; while offline the route
// only becomes the pending console route.
#include <gio/gio.h>

#include "framework/gtk/gtk_backend.hpp"
#include "gui_support.hpp"
#include "notify/notify.hpp"
#include "notify/notify_open.hpp"
#include "state/state.hpp"

namespace {

const char* kIntrospection = R"XML(<node>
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
</node>)XML";

// A notification server on its own thread and connection: records each notification and, a
// moment later, invokes its default action as a click on its body would.
class NotificationServer {
 public:
  struct Shown {
    std::string summary, body;
    std::vector<std::string> actions;
    std::string desktop_entry;
  };
  NotificationServer() {
    thread_ = std::thread([this] { main(); });
    ready_.wait(std::chrono::seconds(10));
  }
  ~NotificationServer() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ok() {
    auto r = ready_.wait(std::chrono::milliseconds(0));
    return r && *r;
  }
  std::vector<Shown> shown() {
    std::lock_guard lk(mu_);
    return shown_;
  }

 private:
  void main() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    conn_ = address ? g_dbus_connection_new_for_address_sync(
                          address,
                          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                          nullptr, nullptr, nullptr)
                    : nullptr;
    if (!conn_) {
      ready_.set(false);
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&NotificationServer::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    loop_ = g_main_loop_new(ctx, FALSE);
    ready_.set(r != nullptr);
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    g_dbus_node_info_unref(info);
    g_object_unref(conn_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<NotificationServer*>(data);
    std::string m = method;
    if (m == "GetCapabilities") {
      const gchar* caps[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "test", "velmora", "1", "1.2"));
    } else if (m == "CloseNotification") {
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      GVariantIter* actions;
      GVariant* hints;
      gint32 timeout;
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      Shown s{summary, body, {}, {}};
      const gchar* a;
      while (g_variant_iter_next(actions, "&s", &a)) s.actions.push_back(a);
      g_variant_iter_free(actions);
      const gchar* entry = nullptr;
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) s.desktop_entry = entry;
      g_variant_unref(hints);
      guint32 id;
      {
        std::lock_guard lk(self->mu_);
        self->shown_.push_back(s);
        id = static_cast<guint32>(self->shown_.size());
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
      auto* click = new std::pair<NotificationServer*, guint32>(self, id);
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, 200,
          [](gpointer p) -> gboolean {
            auto* c = static_cast<std::pair<NotificationServer*, guint32>*>(p);
            g_dbus_connection_emit_signal(c->first->conn_, nullptr, "/org/freedesktop/Notifications",
                                          "org.freedesktop.Notifications", "ActionInvoked",
                                          g_variant_new("(us)", c->second, "default"), nullptr);
            g_dbus_connection_emit_signal(c->first->conn_, nullptr, "/org/freedesktop/Notifications",
                                          "org.freedesktop.Notifications", "NotificationClosed",
                                          g_variant_new("(uu)", c->second, 2u), nullptr);
            return G_SOURCE_REMOVE;
          },
          click, [](gpointer p) { delete static_cast<std::pair<NotificationServer*, guint32>*>(p); });
    } else {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  std::thread thread_;
  guitest::Waitable<bool> ready_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::mutex mu_;
  std::vector<Shown> shown_;
};

const char* kIndex = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><script type="module" src="/assets/app.js"></script></head><body>console</body></html>
)HTML";

// The page plays the console: it cancels the event for routes that contain "cancel".
const char* kAppJs = R"JS(
const ipc = window.__VELMORA_IPC__;
window.addEventListener('velmora:notification-open', e => {
  const route = e.detail ? e.detail.route : undefined;
  const cancel = typeof route === 'string' && route.includes('cancel');
  if (cancel) e.preventDefault();
  ipc.invoke('report', { route, cancelable: e.cancelable, cancelled: cancel });
});
ipc.invoke('page_ready', {});
)JS";

const char* kLanded = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><script type="module" src="/assets/landed.js"></script></head><body>landed</body></html>
)HTML";
const char* kLandedJs = "window.__VELMORA_IPC__.invoke('landed', { href: location.pathname + location.search });";

}  // namespace

int main(int argc, char** argv) {
  guitest::start_watchdog(std::chrono::seconds(120), "gui_notify_open");
  guitest::Checks checks;
  NotificationServer server;
  checks.check(server.ok(), "the notification server owns its name on the session bus");

  guitest::Assets assets(std::map<std::string, std::string>{{"/index.html", kIndex},
                                                            {"/assets/app.js", kAppJs},
                                                            {"/landed.html", kLanded},
                                                            {"/assets/landed.js", kLandedJs}});
  // The module scripts carry the digests the packer would record for them.
  const std::string script_hash_texts[] = {guitest::csp_hash(kAppJs), guitest::csp_hash(kLandedJs)};
  const std::string_view script_hashes[] = {script_hash_texts[0], script_hash_texts[1]};
  assets.set_script_hashes(script_hashes);
  vfw::AppContext ctx;
  ctx.identifier = "com.velmora.guitest";
  ctx.csp = "default-src 'self'; connect-src ipc:";
  ctx.assets = assets.table();
  for (const char* cmd : {"report", "page_ready", "landed"}) ctx.acl.add(cmd, guitest::local_entry("main"));

  std::mutex mu;
  std::vector<vfw::Json> reports;
  std::vector<std::string> loads;
  guitest::Waitable<bool> page_ready;
  guitest::Waitable<std::string> landed;
  std::condition_variable reported;

  auto backend = make_gtk_backend(&argc, &argv);
  if (!backend) {
    std::fprintf(stderr, "FAIL: no display\n");
    return 2;
  }
  vfw::Builder builder;
  builder.invoke_handler([&](const vfw::Invoke& inv) -> bool {
    const std::string& cmd = inv.command();
    if (cmd == "report") {
      {
        std::lock_guard lk(mu);
        reports.push_back(inv.args());
      }
      reported.notify_all();
    } else if (cmd == "page_ready") {
      page_ready.set(true);
    } else if (cmd == "landed") {
      landed.set(inv.args().value("href", std::string()));
    } else {
      return false;
    }
    inv.resolve(nullptr);
    return true;
  });
  auto wait_reports = [&](size_t n) {
    std::unique_lock lk(mu);
    reported.wait_for(lk, std::chrono::seconds(15), [&] { return reports.size() >= n; });
    return reports;
  };

  builder.setup([&](vfw::AppHandle app) -> vfw::Status {
    auto shell = std::make_shared<vmr::Shell>(*vmr::Url::parse("vmr-app://localhost/"), nullptr, nullptr, std::nullopt);
    shell->console_shown = true;
    shell->view.set(vmr::ShellView::signed_in());
    app->manage(shell);
    auto hooks = std::make_shared<vmr::NotifyHooks>();
    hooks->show_main_window = [](vfw::App& a) {
      if (auto w = a.get_window("main")) (void)w.show();
    };
    app->manage(hooks);

    vfw::WindowBuild b;
    b.label = "main";
    b.page = vfw::PageTarget::local("index.html");
    b.title = "notification-open test";
    b.inner_size = {640, 480};
    b.on_page_load = [&](vfw::Window&, const vfw::Url& url, vfw::PageLoadEvent e) {
      std::lock_guard lk(mu);
      if (e == vfw::PageLoadEvent::Started) loads.push_back(url.to_string());
    };
    auto w = app->create_window(std::move(b));
    if (!w) return vmr::fail(w.error());

    std::thread([app, shell, &checks, &server, &page_ready, &landed, &wait_reports, &mu, &loads] {
      auto notifier = app->facilities().impls.notifier;
      auto toast = [&](const std::string& body, const std::optional<std::string>& route) {
        vfw::Notification n;
        n.body = body;
        n.desktop_entry = "com.velmora.helper";
        n.on_click = vmr::notification_click_action(app, route);
        auto st = notifier->show(vmr::with_app_title(std::move(n)));
        checks.check(st.ok(), "the toast is shown: " + body + (st ? "" : " (" + st.error().text() + ")"));
      };
      checks.check(page_ready.wait(std::chrono::seconds(30)).has_value(), "the page is ready");

      // A page that handles the route itself cancels the event: no navigation.
      toast("发布失败", std::string("/cancel.html"));
      auto r = wait_reports(1);
      checks.check(r.size() == 1, "the page received the event of the first click");
      if (r.size() >= 1) {
        checks.equal(r[0].value("route", vfw::Json()), vfw::Json("/cancel.html"), "its detail carries the route");
        checks.equal(r[0].value("cancelable", false), true, "the event is cancelable");
      }
      auto shown = server.shown();
      checks.check(!shown.empty() && shown[0].summary == "Velmora" && shown[0].body == "发布失败",
                   "the server got the title and the body");
      checks.check(!shown.empty() && std::find(shown[0].actions.begin(), shown[0].actions.end(), "default") !=
                                         shown[0].actions.end(),
                   "the toast has a default action");
      checks.check(!shown.empty() && shown[0].desktop_entry == "com.velmora.helper",
                   "the toast names its desktop entry");

      // Not cancelled: the page goes to the route.
      toast("发布成功", std::string("/landed.html?from=toast"));
      r = wait_reports(2);
      checks.check(r.size() == 2 && r[1].value("route", vfw::Json()) == vfw::Json("/landed.html?from=toast"),
                   "the page received the event of the second click");
      auto href = landed.wait(std::chrono::seconds(15));
      checks.equal(href.value_or(""), std::string("/landed.html?from=toast"), "the page navigated to the route");
      {
        std::lock_guard lk(mu);
        checks.check(std::none_of(loads.begin(), loads.end(),
                                  [](const std::string& u) { return u.find("cancel.html") != std::string::npos; }),
                     "the cancelled event did not navigate");
      }

      // Offline: the click only keeps the route for the console.
      shell->offline = true;
      toast("离线时的通知", std::string("/tasks/9"));
      bool pending = false;
      for (int i = 0; i < 150 && !pending; ++i) {
        pending = shell->pending_console_route.with([](auto& p) { return p == std::optional<std::string>("/tasks/9"); });
        if (!pending) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      checks.check(pending, "offline, the click made the route pending");
      app->request_exit(0);
    }).detach();
    return {};
  });
  auto app = builder.build(std::move(ctx), std::move(backend), make_gtk_facilities());
  if (!app) {
    std::fprintf(stderr, "FAIL: %s\n", app.error().text().c_str());
    return 2;
  }
  int code = (*app)->run(nullptr);
  checks.check(code == 0, "the loop ended with the requested code");
  std::fprintf(stderr, "%d check(s) failed\n", checks.failures());
  return checks.failures() == 0 ? 0 : 1;
}
