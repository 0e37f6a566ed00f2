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
#include "runner.hpp"
#include "page_probe.hpp"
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
    // Whether the local window was there before the one link that may open it was handed over
    // (the others were handed over before it; a late one can only make this check pass wrongly,
    // never fail wrongly).
    const bool local_before_marker = static_cast<bool>(app->get_window("local"));
    // A link written as the scheme wants it acts; it is handed over after the others.
    second_start("velmora://accounts/acc_marker");
    auto route_is = [&](const std::string& want) { return guitest::page_route(app, "local") == want; };
    checks.check(guitest::wait_for([&] { return route_is("/accounts/acc_marker"); }, 40s),
                 "the running program opened the local window on /accounts/acc_marker");
    // One more turn of the UI loop: no other link took the local window elsewhere afterwards.
    (void)app->run_on_ui_sync([] {});
    checks.check(route_is("/accounts/acc_marker"), "the local window stayed on the link written as the scheme wants it");
    checks.equal(shell->pending_console_route.get().value_or("none"), std::string("none"),
                 "no console route was kept for an open link with its host changed");
    if (!start_acts) checks.check(!local_before_marker, "neither " + start_link + " nor a changed host opened the local window");
    finish(checks.failures() == 0 ? 0 : 1);
  });
  const int code = app->run(nullptr);
  watcher.join();
  guitest::end_program(guitest::verdict(code, {.checks = &checks}));
}
