// Frames inside the console in the real companion (GTK backend, WebKitGTK) under Xvfb, against
// the web service simulator's console (its address in VMR_TEST_CONSOLE): a frame of another
// site loads and runs inside the console page, while the main window's navigation policy still
// sends a top-level link to that site to the system opener, and the local window's policy still
// keeps its page. The opener is a recording stand-in, so no browser starts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "framework/headless/headless.hpp"
#include "gui_support.hpp"
#include "navigation/navigation.hpp"
#include "real_app.hpp"
#include "runner.hpp"
#include "state/state.hpp"
#include "windows/windows.hpp"

using namespace std::chrono_literals;

namespace {

using guitest::url_of;

const char* kFrame = R"HTML(<!doctype html><html><body>frame
<script>parent.postMessage('frame-ran:' + location.origin, '*');</script></body></html>
)HTML";

}  // namespace

int main(int argc, char** argv) {
  setenv("VMR_CORE_URL", "http://127.0.0.1:9", 1);  // no core process in this test
  const std::string console = guitest::test_console();
  // Another site: "localhost" is another site than the console's "127.0.0.1".
  std::mutex paths_mu;
  std::vector<std::string> other_paths;
  guitest::LoopbackServer other_server([&](const guitest::LoopbackServer::Request& req) {
    {
      std::lock_guard lk(paths_mu);
      other_paths.push_back(req.path);
    }
    guitest::LoopbackServer::Response res;
    res.body = req.path == "/widget" ? kFrame : "<!doctype html><p>another site</p>";
    return res;
  });
  const std::string other = "http://localhost:" + std::to_string(other_server.port());

  auto opener = std::make_shared<vfw::headless::RecordingOpener>();
  vfw::AppHandle app = guitest::build_console_app(argc, argv, console, opener);

  guitest::Checks checks;
  auto watcher = [&, app] {
    auto finish = [&](int code) { app->request_exit(code); };
    auto shell = guitest::wait_for_set_up(app);
    if (!shell) return finish(1);
    // The console's sign-in page would start the automatic sign-in; this test only counts it.
    auto auto_logins = std::make_shared<std::atomic<int>>(0);
    app->find_managed_state<vmr::NavigationHooks>()->try_auto_login = [auto_logins](vfw::AppHandle) {
      ++*auto_logins;
    };
    auto opened = [&] { return opener->opened_so_far(); };

    vfw::Window main = app->get_window("main");
    const std::string login = console + "/login";
    (void)main.navigate(*vmr::Url::parse(login));
    checks.check(guitest::wait_for([&] { return url_of(main).rfind(login, 0) == 0 && shell->console_shown.load(); }, 30s),
                 "main window on the console's sign-in page");
    checks.check(guitest::wait_for([&] { return auto_logins->load() == 1; }, 10s),
                 "the sign-in page's load started one automatic sign-in");

    // The console embeds a widget of another site: it loads and runs, and nothing goes to the
    // system opener. What the frame says goes into the console's address.
    (void)main.eval(
        "window.addEventListener('message', e => { location.hash = encodeURIComponent(String(e.data)); });"
        "const f = document.createElement('iframe'); f.src = '" +
        other + "/widget'; document.body.appendChild(f);");
    auto hash_text = [&] {
      std::string u = url_of(main);
      size_t at = u.find('#');
      return at == std::string::npos ? std::string() : vmr::percent_decode(u.substr(at + 1));
    };
    checks.check(guitest::wait_for([&] { return hash_text().rfind("frame-ran:", 0) == 0; }, 20s),
                 "the other site's frame ran inside the console (" + url_of(main) + ")");
    checks.equal(hash_text(), "frame-ran:" + other, "the frame ran on its own origin");
    {
      std::lock_guard lk(paths_mu);
      checks.check(std::find(other_paths.begin(), other_paths.end(), "/widget") != other_paths.end(),
                   "the other site served the frame");
    }
    checks.check(opened().empty(), "the frame went to no system opener");
    checks.check(shell->console_shown.load(), "the console is still what is shown");
    const bool local_nav_before = shell->local_nav_expected.load();

    // A top-level link to the same site still leaves for the system opener, and the console
    // stays: a later move to a fragment happens on the console page.
    (void)main.eval("location.href = '" + other + "/top';");
    checks.check(guitest::wait_for([&] { return opened() == std::vector<std::string>{other + "/top"}; }, 20s),
                 "a top-level link to the other site goes to the system opener");
    (void)main.eval("location.hash = 'after-top';");
    checks.check(guitest::wait_for([&] { return url_of(main).ends_with("#after-top"); }, 20s),
                 "the console page stays after the refused link");
    checks.check(url_of(main).rfind(login, 0) == 0, "still on the console's sign-in page (" + url_of(main) + ")");
    checks.check(shell->console_shown.load() && shell->local_nav_expected.load() == local_nav_before,
                 "the refused link changed neither page flag");
    checks.equal(auto_logins->load(), 1, "the refused link started no automatic sign-in");

    // The local window's page keeps its place too: a top-level move away goes to the opener.
    vmr::show_local_window(app, std::nullopt);
    // Its page is there once it listens for the core's state (its script runs).
    checks.check(guitest::wait_for([&] { return guitest::page_ready(app, "local", "index.html", "core://state"); }, 30s),
                 "local window on its page");
    vfw::Window local = app->get_window("local");
    if (local) {
      (void)local.eval("location.href = '" + other + "/away';");
      checks.check(guitest::wait_for([&] { return opened().size() == 2 && opened()[1] == other + "/away"; }, 20s),
                   "the local page's move away goes to the system opener");
      (void)local.eval("location.hash = 'after-away';");
      checks.check(guitest::wait_for([&] { return url_of(local).ends_with("#after-away"); }, 20s),
                   "the local page stays after its move away");
      checks.check(url_of(local).rfind("vmr-app://localhost/index.html", 0) == 0,
                   "still on the local page (" + url_of(local) + ")");
    }
    finish(checks.failures() == 0 ? 0 : 1);
  };
  guitest::run_and_end(app, watcher, {.checks = &checks});
}
