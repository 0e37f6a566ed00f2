// The console entered at once at start in the real companion (GTK backend, WebKitGTK) under
// Xvfb, with a session stored in the Secret Service (gnome-keyring on the test's own bus) and
// the web service simulator's console (its address in VMR_TEST_CONSOLE): the main window goes to
// the console before its start-up page shell.html has committed, so that load never shows. The
// console page then asks for the local page: it is refused and the console stays. Bringing the
// main window back to its local page still works.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "gui_support.hpp"
#include "runner.hpp"
#include "navigation/navigation.hpp"
#include "real_app.hpp"
#include "state/state.hpp"
#include "view/view.hpp"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  setenv("VMR_CORE_URL", "http://127.0.0.1:9", 1);  // no core process in this test
  const std::string console = guitest::test_console();
  vmr::SetupEnv env = vmr::default_setup_env();
  env.console_url = console;
  vfw::AppHandle app = guitest::build_real_app(argc, argv, {argv[0], "--hidden"}, env);
  auto auto_logins = std::make_shared<std::atomic<int>>(0);

  guitest::Checks checks;
  std::thread watcher([app, &checks, console] {
    auto finish = [&](int code) { app->request_exit(code); };
    if (!guitest::wait_for([&] { return app->find_managed_state<vmr::Shell>() && app->get_window("main"); }, 30s))
      return finish(1);
    auto shell = vmr::shell_state(*app);
    vfw::Window main = app->get_window("main");
    const std::string dashboard = console + "/dashboard";

    // The console monitor enters the console with the stored session.
    checks.check(guitest::wait_for([&] { return shell->view.get().phase == vmr::ShellView::Phase::SignedIn; }, 60s),
                 "view signed_in");
    bool ok = guitest::wait_for([&] { return guitest::url_of(main) == dashboard && shell->console_shown.load(); }, 60s);
    checks.check(ok, "main window on the console's dashboard (" + guitest::url_of(main) + ", view " +
                         vmr::phase_name(shell->view.get().phase) + ")");

    // The console page sends the main window to the local page: refused, the console stays. The
    // hash change after it shows the page is still the console's.
    (void)main.eval("location.href = 'vmr-app://localhost/shell.html';");
    (void)main.eval("setTimeout(() => { location.hash = 'after-local'; }, 300);");
    ok = guitest::wait_for([&] { return guitest::url_of(main).find("#after-local") != std::string::npos; }, 20s);
    checks.check(ok, "the console stays after its link to shell.html (" + guitest::url_of(main) + ")");
    checks.check(guitest::url_of(main).rfind(dashboard, 0) == 0, "still on the console's dashboard");
    checks.check(shell->console_shown.load(), "the console is what is shown");

    // The program itself still brings the main window back to its local page.
    vmr::load_local_page(*app);
    // (The window stays hidden: the program started with --hidden.)
    ok = guitest::wait_for(
        [&] { return guitest::url_of(main) == "vmr-app://localhost/shell.html" && app->listening("main", "shell://view"); },
        30s);
    checks.check(ok, "load_local_page brings the main window to shell.html (" + guitest::url_of(main) + ")");
    finish(checks.failures() == 0 ? 0 : 1);
  });

  // Right after set-up, before the start-up page can commit, the main window goes to the
  // console's sign-in page (as a console entered at once would). Its automatic sign-in is only
  // counted here, so that the monitor alone enters the console.
  const int code = app->run([&, console](vfw::AppHandle a, const vfw::RunEvent& ev) {
    if (ev.kind != vfw::RunEventKind::Ready) return;
    a->find_managed_state<vmr::NavigationHooks>()->try_auto_login = [auto_logins](vfw::AppHandle) { ++*auto_logins; };
    if (vfw::Window main = a->get_window("main")) (void)main.navigate(*vmr::Url::parse(console + "/login"));
  });
  watcher.join();
  guitest::end_program(guitest::verdict(code, {.checks = &checks}));
}
