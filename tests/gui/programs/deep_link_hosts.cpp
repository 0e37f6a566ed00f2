// The host of a velmora: link is judged as written on both roads a link takes into the real
// companion (GTK backend, WebKitGTK) under Xvfb, against the web service simulator's console
// (its address in VMR_TEST_CONSOLE):
//   - the link the program is started with (argv[1]); VMR_TEST_START_ACTS=1 says it is a link
//     that opens the local window, otherwise it must be ignored;
//   - links handed to the running program by second starts of this program: hosts in other
//     letter case or percent-encoded are ignored, a link written as the scheme wants it acts.
// A second start hands its link over and ends inside the build; VMR_TEST_SECOND_START marks it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gui_support.hpp"
#include "real_app.hpp"
#include "routes/routes.hpp"
#include "state/state.hpp"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  setenv("VMR_CORE_URL", "http://127.0.0.1:9", 1);  // no core process in this test
  const bool second = std::getenv("VMR_TEST_SECOND_START") != nullptr;
  const std::string self = argv[0];
  if (argc != 2) {
    std::fprintf(stderr, "usage: gui_deep_link_hosts <link>\n");
    return 2;
  }
  const std::string start_link = argv[1];
  const bool start_acts = std::getenv("VMR_TEST_START_ACTS") != nullptr;
  vmr::SetupEnv env = vmr::default_setup_env();
  env.console_url = guitest::test_console();
  vfw::AppHandle app = guitest::build_real_app(argc, argv, {self, start_link}, env);  // a second start ends inside
  if (second) {
    std::fprintf(stderr, "FAIL: a second start did not hand its link over\n");
    return 3;
  }

  guitest::Checks checks;
  std::thread watcher([&, app] {
    auto finish = [&](int code) { app->request_exit(code); };
    if (!guitest::wait_for([&] { return app->find_managed_state<vmr::Shell>() && app->get_window("main"); }, 30s))
      return finish(1);
    auto shell = vmr::shell_state(*app);
    // Set-up has run to its end once the console monitor's wake channel is in place.
    if (!guitest::wait_for([&] { return shell->wake.get() != nullptr; }, 30s)) return finish(1);

    // The local-window requests of the routes area from now on, let through.
    std::mutex mu;
    std::vector<std::optional<std::string>> local_routes;
    bool local_before_first = false;
    auto hooks = app->find_managed_state<vmr::RouteHooks>();
    auto show_local = hooks->show_local_window;
    hooks->show_local_window = [&, show_local](vfw::AppHandle a, std::optional<std::string> r) {
      {
        std::lock_guard lk(mu);
        if (local_routes.empty()) local_before_first = static_cast<bool>(a->get_window("local"));
        local_routes.push_back(r);
      }
      show_local(std::move(a), std::move(r));
    };
    auto routes = [&] {
      std::lock_guard lk(mu);
      return local_routes;
    };

    if (start_acts) {
      checks.check(guitest::wait_for([&] { return guitest::page_ready(app, "local", "index.html", "core://state"); }, 40s),
                   "the start link opens the local window");
    }

    // The second start ends once it has handed its link over.
    auto second_start = [&](const std::string& link) {
      const std::string cmd = "VMR_TEST_SECOND_START=1 '" + self + "' '" + link + "' >/dev/null 2>&1";
      checks.equal(std::system(cmd.c_str()), 0, "second start with " + link + " handed it over");
    };
    // Written in other letter case or percent-encoded, these hosts name no link of the scheme.
    for (const char* link : {"velmora://ACCOUNTS/acc_upper", "velmora://Accounts/acc_mixed",
                             "velmora://%61ccounts/acc_encoded", "velmora://%6Fpen?path=%2Ftasks",
                             "velmora://OPEN?path=%2Ftasks"})
      second_start(link);
    // A link written as the scheme wants it acts; it is handed over after the others.
    second_start("velmora://accounts/acc_marker");
    checks.check(guitest::wait_for([&] { return !routes().empty(); }, 40s), "the running program acted on a link");
    std::string asked;
    for (const auto& r : routes()) asked += "[" + r.value_or("none") + "]";
    checks.equal(asked, std::string("[/accounts/acc_marker]"),
                 "only the link written as the scheme wants it asked for the local window");
    checks.equal(shell->pending_console_route.get().value_or("none"), std::string("none"),
                 "no console route was kept for an open link with its host changed");
    if (!start_acts) {
      std::lock_guard lk(mu);
      checks.check(!local_before_first, "the start link " + start_link + " opened no local window");
    }
    finish(checks.failures() == 0 ? 0 : 1);
  });
  int code = app->run(nullptr);
  watcher.join();
  std::fprintf(stderr, "%d check(s) failed\n", checks.failures());
  return code;
}
