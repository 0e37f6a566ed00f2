// GUI test (real WebKitGTK under Xvfb, private session bus): a toast shown through libnotify to
// a notification server on the bus, whose default action (the user's click) opens the
// notification's route: the page on screen receives the cancelable
// "velmora:notification-open" event and navigates unless it cancels; while offline the route
// only becomes the pending console route.
#include <gio/gio.h>

#include "desktop_services.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "gui_support.hpp"
#include "runner.hpp"
#include "notify/notify.hpp"
#include "notify/notify_open.hpp"
#include "state/state.hpp"

namespace {

// The script is an external module, not inline, because the policy set in main has default-src
// 'self', which refuses inline scripts.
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
// Sends the path together with the query, so a route such as "/landed.html?from=toast" can be
// compared whole and a lost query would show.
const char* kLandedJs = "window.__VELMORA_IPC__.invoke('landed', { href: location.pathname + location.search });";

}  // namespace

int main(int argc, char** argv) {
  // The waits in the test thread add up to at most 90 seconds (30 for the page, then four of 15),
  // so they can all run out before this limit and still report their own failures.
  guitest::start_watchdog(std::chrono::seconds(120), "gui_notify_open");
  guitest::Checks checks;
  guitest::DesktopServices server;
  checks.check(server.ok(), "the notification server owns its name on the session bus");

  // The keys must match the src paths in the two pages. "/cancel.html" has no entry, since the
  // page cancels that route.
  guitest::Assets assets(std::map<std::string, std::string>{{"/index.html", kIndex},
                                                            {"/assets/app.js", kAppJs},
                                                            {"/landed.html", kLanded},
                                                            {"/assets/landed.js", kLandedJs}});
  // The module scripts carry the digests the packer would record for them.
  const std::string script_hash_texts[] = {guitest::csp_hash(kAppJs), guitest::csp_hash(kLandedJs)};
  // These views point into script_hash_texts, so that array must live as long as the views are in
  // use.
  const std::string_view script_hashes[] = {script_hash_texts[0], script_hash_texts[1]};
  assets.set_script_hashes(script_hashes);
  vfw::AppContext ctx;
  ctx.identifier = "com.velmora.guitest";
  ctx.csp = "default-src 'self'; connect-src ipc:";
  ctx.assets = assets.table();
  // The same three names are handled in the invoke handler below; a new page command has to be
  // added in both places.
  for (const char* cmd : {"report", "page_ready", "landed"}) ctx.acl.add(cmd, guitest::local_entry("main"));

  // Guards reports and loads, which are filled from callbacks and read by the test thread.
  std::mutex mu;
  std::vector<vfw::Json> reports;
  std::vector<std::string> loads;
  guitest::Waitable<bool> page_ready;
  guitest::Waitable<std::string> landed;
  std::condition_variable reported;

  auto backend = guitest::gtk_backend_or_end(argc, argv);
  vfw::Builder builder;
  builder.invoke_handler([&](const vfw::Invoke& inv) -> bool {
    const std::string& cmd = inv.command();
    if (cmd == "report") {
      {
        // The lock ends with this block, before notify_all, so a woken waiter does not block on it
        // at once.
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
  // Waits for at least n reports in total, not n new ones: reports is never emptied, so the second
  // click waits for 2. After 15 seconds it returns whatever has arrived, so callers must check the
  // size before indexing. The result is a copy made under the lock.
  auto wait_reports = [&](size_t n) {
    std::unique_lock lk(mu);
    reported.wait_for(lk, std::chrono::seconds(15), [&] { return reports.size() >= n; });
    return reports;
  };

  builder.setup([&](vfw::AppHandle app) -> vfw::Status {
    auto shell = std::make_shared<vmr::Shell>(*vmr::Url::parse("vmr-app://localhost/"), nullptr, nullptr, std::nullopt);
    // The first two toasts meet a signed-in shell with its console shown; only the offline flag
    // changes for the third.
    shell->console_shown = true;
    shell->view.set(vmr::ShellView::signed_in());
    app->manage(shell);

    vfw::WindowBuild b;
    b.label = "main";
    b.page = vfw::PageTarget::local("index.html");
    b.title = "notification-open test";
    b.inner_size = {640, 480};
    b.on_page_load = [&](vfw::Window&, const vfw::Url& url, vfw::PageLoadEvent e) {
      std::lock_guard lk(mu);
      // Started is enough to catch a navigation that begins but never finishes, and it records a
      // load once.
      if (e == vfw::PageLoadEvent::Started) loads.push_back(url.to_string());
    };
    auto w = app->create_window(std::move(b));
    if (!w) return vmr::fail(w.error());

    // The steps block, so they run on their own thread while setup returns. The shell is shared by
    // value; the other captures refer to locals of main and must outlive the thread.
    std::thread([app, shell, &checks, &server, &page_ready, &landed, &wait_reports, &mu, &loads] {
      auto notifier = app->facilities().impls.notifier;
      notifier->set_sender({.desktop_entry = "com.velmora.helper"});
      // Nothing here clicks: after showing a toast, each step relies on the server to invoke its
      // default action.
      auto toast = [&](const std::string& body, const std::optional<std::string>& route) {
        vfw::Notification n;
        n.body = body;
        n.on_click = vmr::notification_click_action(app, route);
        auto st = notifier->show(vmr::with_app_title(std::move(n)));
        checks.check(st.ok(), "the toast is shown: " + body + (st ? "" : " (" + st.error().text() + ")"));
      };
      // The page sends page_ready after adding its listener, so an event from a toast shown
      // earlier could be missed.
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
      // The wait accepts two or more, but this check wants exactly two, so a duplicate event
      // already received fails it.
      checks.check(r.size() == 2 && r[1].value("route", vfw::Json()) == vfw::Json("/landed.html?from=toast"),
                   "the page received the event of the second click");
      auto href = landed.wait(std::chrono::seconds(15));
      checks.equal(href.value_or(""), std::string("/landed.html?from=toast"), "the page navigated to the route");
      {
        std::lock_guard lk(mu);
        // Checked only after the second route has landed, which gives a wrong navigation from the
        // first click time to show up in loads.
        checks.check(std::none_of(loads.begin(), loads.end(),
                                  [](const std::string& u) { return u.find("cancel.html") != std::string::npos; }),
                     "the cancelled event did not navigate");
      }

      // Offline: the click only keeps the route for the console.
      shell->offline = true;
      toast("离线时的通知", std::string("/tasks/9"));
      // The landed page has no listener for the event and sends no report, so the shell's state is
      // polled instead.
      const bool pending = guitest::wait_for(
          [&] {
            return shell->pending_console_route.with([](auto& p) { return p == std::optional<std::string>("/tasks/9"); });
          },
          std::chrono::seconds(15));
      checks.check(pending, "offline, the click made the route pending");
      app->request_exit(0);
    }).detach();
    return {};
  });
  guitest::build_run_and_end(builder, std::move(ctx), std::move(backend), {.checks = &checks});
}
