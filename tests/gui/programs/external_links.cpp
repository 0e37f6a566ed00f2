// Links that leave the console, in the real companion (GTK backend, WebKitGTK) under Xvfb, against
// the web service simulator's console (its address in VMR_TEST_CONSOLE): `location` changes, a
// rate-limited link, a form post and a console address that redirects all reach the system
// opener (a recording stand-in) as the navigation rules say, and the other site, a logging
// server on 127.0.0.1, is never contacted by the program. Two refused blob: addresses each
// reach the navigation hook in the real window (their refusal lines are counted by the script).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "framework/headless/headless.hpp"
#include "gui_support.hpp"
#include "navigation/navigation.hpp"
#include "real_app.hpp"
#include "runner.hpp"
#include "state/state.hpp"

using namespace std::chrono_literals;

namespace {

using guitest::url_of;

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " | ") + s;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("VMR_CORE_URL", "http://127.0.0.1:9", 1);  // no core process in this test
  const std::string console = guitest::test_console();
  // The other site: every request it gets is logged.
  std::mutex log_mu;
  std::vector<std::string> other_log;
  guitest::LoopbackServer other_server([&](const guitest::LoopbackServer::Request& req) {
    {
      std::lock_guard lk(log_mu);
      other_log.push_back(req.method + " " + req.path);
    }
    guitest::LoopbackServer::Response res;
    res.body = "<!doctype html><p>another site</p>";
    return res;
  });
  const std::string other = "http://127.0.0.1:" + std::to_string(other_server.port());

  auto opener = std::make_shared<vfw::headless::RecordingOpener>();
  vfw::AppHandle app = guitest::build_console_app(argc, argv, console, opener);

  guitest::Checks checks;
  auto watcher = [&, app] {
    auto finish = [&](int code) { app->request_exit(code); };
    auto shell = guitest::wait_for_set_up(app);
    if (!shell) return finish(1);
    // The console's sign-in page would start the automatic sign-in; not wanted here.
    app->find_managed_state<vmr::NavigationHooks>()->try_auto_login = [](vfw::AppHandle) {};
    auto opened = [&] { return opener->opened_so_far(); };
    // Waits until the opener got exactly `want`; the check names what it got.
    auto opens_reach = [&](const std::vector<std::string>& want, const std::string& what) {
      const bool ok = guitest::wait_for([&] { return opened() == want; }, 30s);
      checks.check(ok, what + " (" + joined(opened()) + ")");
    };
    // The limiter allows two opens a second: a step that must open waits until the last
    // two opens are more than a second old.
    auto last_open = std::chrono::steady_clock::now();
    auto after_limit = [&] {
      while (std::chrono::steady_clock::now() - last_open < 1100ms) std::this_thread::sleep_for(50ms);
    };

    vfw::Window main = app->get_window("main");
    const std::string login = console + "/login";
    (void)main.navigate(*vmr::Url::parse(login));
    checks.check(guitest::wait_for([&] { return url_of(main).rfind(login, 0) == 0 && shell->console_shown.load(); }, 30s),
                 "main window on the console's sign-in page");

    // Three `location` changes 150 ms apart: the first two open in the browser, the third is
    // over the limit. A fourth, once the first two are over a second old, opens again and
    // marks the end of the three.
    (void)main.eval("location.href = '" + other + "/n1';"
                    "setTimeout(() => { location.href = '" + other + "/n2'; }, 150);"
                    "setTimeout(() => { location.href = '" + other + "/n3'; }, 300);"
                    "setTimeout(() => { location.href = '" + other + "/n4'; }, 1500);");
    std::vector<std::string> want = {other + "/n1", other + "/n2", other + "/n4"};
    opens_reach(want, "n1, n2 and n4 went to the browser, n3 was over the limit");
    last_open = std::chrono::steady_clock::now();

    // A form posted to the other site.
    (void)main.eval("const f = document.createElement('form'); f.method = 'post'; f.action = '" + other +
                    "/form'; const i = document.createElement('input'); i.name = 'code'; i.value = 'once';"
                    "f.appendChild(i); document.body.appendChild(f); f.submit();");
    want.push_back(other + "/form");
    opens_reach(want, "the form's address went to the browser");
    last_open = std::chrono::steady_clock::now();

    // A console address that redirects to the other site: the redirect is judged before it is
    // followed.
    after_limit();
    (void)main.eval("location.href = '" + console + "/__admin/redirect?to=' + encodeURIComponent('" + other +
                    "/redirected');");
    want.push_back(other + "/redirected");
    opens_reach(want, "the redirect's target went to the browser");

    // The console stays where it was through all of it.
    (void)main.eval("location.hash = 'after-links';");
    checks.check(guitest::wait_for([&] { return url_of(main).ends_with("#after-links"); }, 20s),
                 "the console page stays after the refused links");
    checks.check(url_of(main).rfind(login, 0) == 0, "still on the console's sign-in page (" + url_of(main) + ")");
    {
      std::lock_guard lk(log_mu);
      checks.equal(joined(other_log), std::string(), "what the other site was asked for");
    }

    // Two blob: addresses the engine refuses (one that is no address of any origin, one of
    // another origin), then a console address: once it shows, the refusals were heard.
    (void)main.eval("location.href = 'blob:nonsense';"
                    "setTimeout(() => { location.href = 'blob:" + other + "/0a1b2c3d'; }, 100);"
                    "setTimeout(() => { location.href = '" + login + "?after=blob'; }, 300);");
    checks.check(guitest::wait_for([&] { return url_of(main).ends_with("?after=blob"); }, 30s),
                 "the console address after the blob: ones loaded");
    checks.equal(opened().size(), want.size(), "no blob: address went to the browser");
    finish(checks.failures() == 0 ? 0 : 1);
  };
  guitest::run_and_end(app, watcher, {.checks = &checks});
}
