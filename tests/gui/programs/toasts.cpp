// Every kind of toast of the real companion (GTK backend, WebKitGTK) under Xvfb, sent to a
// notification server on a private session bus, from a copy that runs outside the build tree's
// output folder (so it counts as installed): the update found by the background check, a core
// event of the core simulator, a finished download and the console's notify. Each names the
// program's desktop entry; its text arrives escaped while the server announces "body-markup"
// and as written when it does not; a clickable toast's default action is labelled "打开"; and a
// notify route with blanks around it opens its console page when the toast is clicked.
// Environment: VMR_TEST_CONSOLE (the web service simulator, also the update server),
// VMR_TEST_UPDATE_KEY (the update key's Base64 text); a session is stored in the Secret Service
// and VMR_CORE_BIN names the core simulator.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "config/app_config.hpp"
#include "core/core_client.hpp"
#include "desktop_services.hpp"
#include "gui_support.hpp"
#include "runner.hpp"
#include "notify/notify.hpp"
#include "real_app.hpp"
#include "state/state.hpp"
#include "updates/updates.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using guitest::DesktopServices;
using guitest::url_of;
using guitest::wait_for;

// The first notification shown whose body satisfies `want`, within `limit`.
std::optional<DesktopServices::Shown> shown_where(DesktopServices& server,
                                                  const std::function<bool(const std::string&)>& want,
                                                  std::chrono::milliseconds limit) {
  std::optional<DesktopServices::Shown> found;
  wait_for(
      [&] {
        for (const auto& n : server.shown())
          if (want(n.body)) {
            found = n;
            return true;
          }
        return false;
      },
      limit);
  return found;
}

std::string actions_text(const DesktopServices::Shown& n) {
  std::string out;
  for (const auto& a : n.actions) out += "[" + a + "]";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  guitest::start_watchdog(std::chrono::seconds(160), "gui_toasts");
  const std::string console = guitest::test_console();
  const char* key = std::getenv("VMR_TEST_UPDATE_KEY");
  const char* home = std::getenv("HOME");
  if (!key || !home) {
    std::fprintf(stderr, "VMR_TEST_UPDATE_KEY and HOME must be set\n");
    return 2;
  }
  fs::create_directories(fs::path(home) / "Downloads");
  DesktopServices server(/*click=*/true, /*markup=*/true);
  if (!server.ok()) {
    std::fprintf(stderr, "FAIL: no notification server on the session bus\n");
    return 1;
  }
  auto& updates = vmr::update_env();
  updates.endpoint = console + "/desktop/stable/latest.json";
  updates.pubkey = key;
  updates.first_wait = 300ms;
  updates.period = 1h;

  vmr::SetupEnv env = vmr::default_setup_env();
  env.console_url = console;
  vfw::AppHandle app = guitest::build_real_app(argc, argv, {argv[0], "--hidden"}, env);

  guitest::Checks checks;
  std::thread watcher([&, app] {
    auto finish = [&](int code) { app->request_exit(code); };
    if (!wait_for([&] { return app->find_managed_state<vmr::Shell>() && app->get_window("main"); }, 30s))
      return finish(1);
    checks.equal(vmr::toast_desktop_entry(fs::read_symlink("/proc/self/exe"), vmr::kIdentifier).value_or("none"),
                 std::string(vmr::kIdentifier), "this copy counts as installed");
    auto shell = vmr::shell_state(*app);
    auto state = vmr::app_state(*app);
    vfw::Window main = app->get_window("main");
    auto carries_identity = [&](const DesktopServices::Shown& n, const std::string& what) {
      checks.equal(n.desktop_entry, std::string(vmr::kIdentifier), what + ": names the program's desktop entry");
    };

    // The update found by the background check.
    auto update = shown_where(server, [](const std::string& b) { return b.rfind("新版本 0.3.7", 0) == 0; }, 40s);
    checks.check(update.has_value(), "update: a toast");
    if (update) carries_identity(*update, "update");

    // The console entered with the stored session.
    checks.check(wait_for([&] { return shell->view.get().phase == vmr::ShellView::Phase::SignedIn; }, 60s),
                 "view signed_in");
    checks.check(wait_for([&] { return url_of(main) == console + "/dashboard" && shell->console_shown.load(); }, 30s),
                 "main window on the console's dashboard");

    // A core event whose account name and message hold markup, once the poller has read the
    // core's events.
    checks.check(wait_for([&] { return state->event_cursor.get().core_base.has_value(); }, 60s),
                 "the status poller read the core's events");
    auto posted = vmr::core_request(*state->core_link, "POST", "/__sim/event",
                                    vmr::Json::parse(R"({"event":"job_failed","notify":true,"platform":"douyin",)"
                                                     R"("account_name":"<b>星河</b>",)"
                                                     R"("message":"<a href=\"https://x.example/\">发布</a> & 完成"})"),
                                    5);
    checks.check(posted.ok(), "core: the event is posted");
    auto core_event = shown_where(server, [](const std::string& b) { return b.rfind("抖音", 0) == 0; }, 30s);
    checks.check(core_event.has_value(), "core event: a toast");
    if (core_event) {
      carries_identity(*core_event, "core event");
      checks.equal(core_event->body,
                   std::string("抖音 · &lt;b&gt;星河&lt;/b&gt;：&lt;a href=\"https://x.example/\"&gt;发布&lt;/a&gt; &amp; 完成"),
                   "core event: its text arrives escaped");
    }

    // A download whose name holds "&".
    (void)main.navigate(*vmr::Url::parse(console + "/files/d1?name=a%26b.txt"));
    auto download = shown_where(server, [](const std::string& b) { return b.find("a&amp;b.txt") != std::string::npos; }, 40s);
    checks.check(download.has_value(), "download: a toast whose file name arrives escaped");
    if (download) carries_identity(*download, "download");

    // The console's notify: markup in the text, blanks around the route.
    (void)main.eval(R"(window.__VELMORA_IPC__.invoke('notify', {kind: 'failure', text: '<b>粗体</b> & <img src="x">',)"
                    R"( route: ' /tasks/abc '}).then(v => { location.hash = 'notified'; },)"
                    R"( e => { location.hash = 'refused=' + encodeURIComponent(JSON.stringify(e)); });)");
    auto notified = shown_where(server, [](const std::string& b) { return b.find("粗体") != std::string::npos; }, 30s);
    checks.check(notified.has_value(), "notify: a toast (page: " + url_of(main) + ")");
    if (notified) {
      carries_identity(*notified, "notify");
      checks.equal(notified->summary, std::string("需要处理"), "notify: the kind's title");
      checks.equal(notified->body, std::string("&lt;b&gt;粗体&lt;/b&gt; &amp; &lt;img src=\"x\"&gt;"),
                   "notify: its text arrives escaped");
      checks.equal(actions_text(*notified), std::string("[default][打开]"), "notify: the default action is labelled 打开");
    }
    // The server's user clicks it: the console opens the route.
    const bool opened = wait_for([&] { return url_of(main) == console + "/tasks/abc"; }, 30s);
    checks.check(opened, "notify: the click opens the route's page (" + url_of(main) + ")");

    // A server without "body-markup" gets the text as written. The click brought the main
    // window forward; hidden again, it suppresses no toast.
    server.announce_markup(false);
    (void)main.hide();
    checks.check(wait_for([&] { auto v = main.is_visible(); return v && !*v; }, 10s), "main window hidden");
    (void)main.eval(R"(window.__VELMORA_IPC__.invoke('notify', {kind: 'info', text: '<i>斜体</i> & 原样'});)");
    auto plain = shown_where(server, [](const std::string& b) { return b.find("斜体") != std::string::npos; }, 30s);
    checks.check(plain.has_value(), "plain server: a toast");
    if (plain) {
      checks.equal(plain->body, std::string("<i>斜体</i> & 原样"), "plain server: the text as written");
      carries_identity(*plain, "plain server");
    }
    if (checks.failures() != 0)
      for (const auto& n : server.shown())
        std::fprintf(stderr, "shown: [%s] [%s] entry [%s] actions %s\n", n.summary.c_str(), n.body.c_str(),
                     n.desktop_entry.c_str(), actions_text(n).c_str());
    finish(checks.failures() == 0 ? 0 : 1);
  });
  const int code = app->run(nullptr);
  watcher.join();
  guitest::end_program(guitest::verdict(code, {.checks = &checks}));
}
