// The web notification interface and link clicks in both windows of the real companion (GTK
// backend, WebKitGTK) under Xvfb, against the web service simulator's console (its address in
// VMR_TEST_CONSOLE), with a notification server on a private session bus and a recording
// stand-in for the system browser:
// - the console reads the notification permission "denied", and asking for it answers "denied";
// - a Ctrl-click on a link to another site in the console reaches the browser once, through the
//   main window's own rules;
// - the local window's page reads "granted", and its notification reaches the server under the
//   program's desktop entry, titled as the page asked;
// - in the local window a Ctrl- or Shift-click and a click on a "_blank" link to the service's
//   domain reach the browser, SVG links and links made "_blank" by the document's <base target>
//   included, and so does a click whose propagation the page stopped without cancelling it;
//   links outside the domain, an Alt-click and a click the page cancelled (whether or not it
//   also stopped it) do not, and the page stays.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "config/app_config.hpp"
#include "desktop_services.hpp"
#include "framework/headless/headless.hpp"
#include "gui_support.hpp"
#include "navigation/navigation.hpp"
#include "page_probe.hpp"
#include "real_app.hpp"
#include "runner.hpp"
#include "state/state.hpp"
#include "windows/windows.hpp"

using namespace std::chrono_literals;

namespace {

using guitest::js_string;
using guitest::url_of;

// Puts links into the page, each in a row of its own above everything else the page shows.
std::string add_links(const std::vector<std::pair<std::string, std::string>>& links) {
  std::string s = "(() => { const box = document.createElement('div');"
                  " box.style.cssText = 'position:fixed;left:40px;top:40px;z-index:2147483647;background:#fff;"
                  "padding:8px;font:16px sans-serif';";
  for (const auto& [id, html] : links)
    s += " { const p = document.createElement('p'); p.innerHTML = " + js_string(html) + "; p.id = " + js_string(id) +
         "; box.appendChild(p); }";
  return s + " document.body.appendChild(box); return 'added'; })()";
}

}  // namespace

int main(int argc, char** argv) {
  guitest::start_watchdog(std::chrono::seconds(160), "gui_page_scripts");
  setenv("VMR_CORE_URL", "http://127.0.0.1:9", 1);  // no core process in this test
  const std::string console = guitest::test_console();
  // Another site for the console's links: "localhost" is another site than "127.0.0.1".
  guitest::LoopbackServer other_server([](const guitest::LoopbackServer::Request&) {
    guitest::LoopbackServer::Response res;
    res.body = "<!doctype html><p>another site</p>";
    return res;
  });
  const std::string other = "http://localhost:" + std::to_string(other_server.port());
  const std::string domain = vmr::kServiceDomain;

  guitest::DesktopServices server(/*click=*/false, /*markup=*/true);
  if (!server.ok()) {
    std::fprintf(stderr, "FAIL: no notification server on the session bus\n");
    return 1;
  }
  auto opener = std::make_shared<vfw::headless::RecordingOpener>();
  vfw::AppHandle app = guitest::build_console_app(argc, argv, console, opener);

  guitest::Checks checks;
  auto watcher = [&, app] {
    auto finish = [&](int code) { app->request_exit(code); };
    auto shell = guitest::wait_for_set_up(app);
    if (!shell) return finish(1);
    // The console's sign-in page would start the automatic sign-in; not this test's business.
    app->find_managed_state<vmr::NavigationHooks>()->try_auto_login = [](vfw::AppHandle) {};
    auto opened = [&] { return opener->opened_so_far(); };

    // ---- the console ----
    vfw::Window main = app->get_window("main");
    const std::string login = console + "/login";
    (void)main.navigate(*vmr::Url::parse(login));
    (void)main.show();
    checks.check(guitest::wait_for([&] { return url_of(main).rfind(login, 0) == 0 && shell->console_shown.load(); }, 30s),
                 "main window on the console");
    checks.equal(guitest::page_value(app, "main", "Notification.permission").value_or("no answer"),
                 std::string("denied"), "the console reads the notification permission");
    (void)main.eval("Notification.requestPermission().then(p => { window.__asked = p; });");
    checks.equal(guitest::page_value(app, "main", "(window.__asked || 'pending')").value_or("no answer"),
                 std::string("denied"), "asking for it in the console answers");

    checks.equal(guitest::page_value(app, "main",
                                     add_links({{"c1", "<a href='" + other + "/one'>first link</a>"},
                                                {"c2", "<a href='" + other + "/two'>second link</a>"}}))
                     .value_or("no answer"),
                 std::string("added"), "links put into the console");
    checks.check(guitest::x_click(app, "main", "#c1 a", "", "ctrl"), "Ctrl-click on the console's first link");
    checks.check(guitest::wait_for([&] { return !opened().empty(); }, 20s), "the first link reached the browser");
    // The second link's arrival shows that everything of the first click has been handled.
    checks.check(guitest::x_click(app, "main", "#c2 a", "", "ctrl"), "Ctrl-click on the console's second link");
    checks.check(guitest::wait_for([&] { return opened().size() >= 2; }, 20s), "the second link reached the browser");
    checks.equal(opened() == std::vector<std::string>{other + "/one", other + "/two"}, true,
                 "each console link reached the browser once");
    checks.check(url_of(main).rfind(login, 0) == 0, "the console stays (" + url_of(main) + ")");

    // ---- the local window ----
    vmr::show_local_window(app, std::nullopt);
    checks.check(guitest::wait_for([&] { return guitest::page_ready(app, "local", "index.html", "core://state"); }, 30s),
                 "local window on its page");
    checks.equal(guitest::page_value(app, "local", "Notification.permission").value_or("no answer"),
                 std::string("granted"), "the local page reads the notification permission");
    vfw::Window local = app->get_window("local");
    (void)local.eval("Notification.requestPermission().then(p => { window.__asked = p; });");
    checks.equal(guitest::page_value(app, "local", "(window.__asked || 'pending')").value_or("no answer"),
                 std::string("granted"), "asking for it in the local page answers");
    (void)local.eval("window.__note = new Notification('t', {body: 'b'}); window.__note.onshow = () => { window.__shown = true; };");
    checks.check(guitest::wait_for([&] { return !server.shown().empty(); }, 20s), "the page's notification was shown");
    if (auto shown = server.shown(); !shown.empty()) {
      checks.equal(shown[0].summary, std::string("t"), "titled as the page asked");
      checks.equal(shown[0].body, std::string("b"), "with the page's body");
      checks.equal(shown[0].desktop_entry, std::string(vmr::kIdentifier), "under the program's desktop entry");
    }
    checks.check(guitest::page_holds(app, "local", "window.__shown === true", 10s), "the page heard it was shown");

    // Clicked in this order; each link the browser must not get comes before one it must get,
    // whose arrival shows that the earlier click has been dealt with.
    enum class Kind { plain, svg, svg_xlink };
    struct LinkCase {
      const char* id;
      std::string href;
      const char* target;  // the link's own target attribute, nullptr for none
      const char* held;    // the key held during the click, "" for none
      bool opened;
      Kind kind = Kind::plain;
      bool base_blank = false;  // the document carries <base target="_blank"> during the click
    };
    const std::vector<LinkCase> links = {
        {"out-ctrl", "https://elsewhere.example/out", nullptr, "ctrl", false},
        {"in-ctrl", "https://www." + domain + "/ctrl", nullptr, "ctrl", true},
        {"out-blank", "http://" + domain + "/insecure", "_blank", "", false},
        {"in-shift", "https://" + domain + "/shift", nullptr, "shift", true},
        {"in-alt", "https://" + domain + "/alt", "_blank", "alt", false},
        {"in-cancelled", "https://" + domain + "/cancelled", "_blank", "", false},
        {"in-blank", "https://help." + domain + "/blank", "_blank", "", true},
        {"in-svg", "https://" + domain + "/svg", "_blank", "", true, Kind::svg},
        {"in-svg-xlink", "https://" + domain + "/svg-xlink", "_blank", "", true, Kind::svg_xlink},
        {"in-base", "https://" + domain + "/base", nullptr, "", true, Kind::plain, true},
        {"in-stopped-cancelled", "https://" + domain + "/stopped-cancelled", "_blank", "", false},
        {"in-stopped", "https://" + domain + "/stopped", "_blank", "", true},
        {"in-stopped-capturing", "https://" + domain + "/stopped-capturing", "_blank", "", true},
    };
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& l : links) {
      const std::string target = l.target ? std::string("target='") + l.target + "' " : "";
      switch (l.kind) {
        case Kind::plain:
          rows.push_back({l.id, "<a " + target + "href='" + l.href + "'>" + l.id + "</a>"});
          break;
        case Kind::svg:
        case Kind::svg_xlink:
          rows.push_back({l.id, "<svg width='240' height='24'><a " + target +
                                    (l.kind == Kind::svg ? "href='" : "xlink:href='") + l.href +
                                    "'><text x='0' y='18'>" + l.id + "</text></a></svg>"});
          break;
      }
    }
    checks.equal(guitest::page_value(app, "local", add_links(rows)).value_or("no answer"), std::string("added"),
                 "links put into the local page");
    // The page's own handlers, added after the scripts: one window listener cancels a link's
    // clicks; around three links the page stops the click on its way (at the link's row, after
    // the link or before it), once cancelling it as well.
    checks.equal(
        guitest::page_value(
            app, "local",
            "(() => { window.addEventListener('click', e => { if (e.target.closest('#in-cancelled')) e.preventDefault(); });"
            " const row = id => document.getElementById(id);"
            " row('in-stopped-cancelled').addEventListener('click', e => { e.stopPropagation(); e.preventDefault(); });"
            " row('in-stopped').addEventListener('click', e => e.stopPropagation());"
            " row('in-stopped-capturing').addEventListener('click', e => e.stopPropagation(), true);"
            " return 'listening'; })()")
            .value_or("no answer"),
        std::string("listening"), "the page's handlers added");
    auto set_base_blank = [&](bool on) {
      const std::string js =
          on ? "(() => { if (!document.getElementById('test-base')) { const b = document.createElement('base');"
               " b.id = 'test-base'; b.target = '_blank'; document.head.prepend(b); } return 'set'; })()"
             : "(() => { document.getElementById('test-base')?.remove(); return 'set'; })()";
      checks.equal(guitest::page_value(app, "local", js).value_or("no answer"), std::string("set"),
                   on ? "<base target=_blank> put into the page" : "<base target=_blank> taken out");
    };
    std::vector<std::string> want = {other + "/one", other + "/two"};
    bool base_on = false;
    for (const auto& l : links) {
      if (l.base_blank != base_on) set_base_blank(base_on = l.base_blank);
      checks.check(guitest::x_click(app, "local", std::string("#") + l.id + " a", "", l.held),
                   std::string("click on ") + l.id);
      if (!l.opened) continue;
      want.push_back(l.href);
      checks.check(guitest::wait_for([&] { return opened().size() >= want.size(); }, 20s),
                   std::string(l.id) + " reached the browser");
    }
    if (base_on) set_base_blank(false);
    checks.equal(opened() == want, true, "the browser got exactly the links it should");
    checks.check(url_of(local).rfind("vmr-app://localhost/index.html", 0) == 0,
                 "the local page stays (" + url_of(local) + ")");
    for (const auto& u : opened()) std::fprintf(stderr, "opened: %s\n", u.c_str());
    finish(checks.failures() == 0 ? 0 : 1);
  };
  guitest::run_and_end(app, watcher, {.checks = &checks});
}
