// Routes, deep links, the global shortcut, the navigation policies and the console bridge's
// caller guards in the real companion (GTK backend, WebKitGTK) under Xvfb, against the web
// service simulator's console (its address in VMR_TEST_CONSOLE). The opener is a recording
// stand-in, so no browser starts. The program is also the registered scheme handler: started
// with a link, it is the second instance and hands the link over.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "framework/headless/headless.hpp"
#include "gui_support.hpp"
#include "navigation/navigation.hpp"
#include "page_probe.hpp"
#include "real_app.hpp"
#include "runner.hpp"
#include "routes/routes.hpp"
#include "state/state.hpp"
#include "view/view.hpp"

using namespace std::chrono_literals;

namespace {

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using guitest::url_of;

bool visible(const vfw::AppHandle& app, const std::string& label) {
  vfw::Window w = app->get_window(label);
  if (!w) return false;
  auto v = w.is_visible();
  return v && *v;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("VMR_CORE_URL", "http://127.0.0.1:9", 1);  // no core process in this test
  const std::string console = guitest::test_console();
  std::vector<std::string> args(argv, argv + argc);
  auto opener = std::make_shared<vfw::headless::RecordingOpener>();
  vmr::SetupEnv env = vmr::default_setup_env();
  env.console_url = console;
  const bool second = args.size() == 2 && args[1].rfind("velmora:", 0) == 0;
  if (!second) args = {args[0], "--hidden"};
  vfw::AppHandle app = guitest::build_real_app(argc, argv, args, env, opener);  // a second instance ends inside
  if (second) guitest::end_program(1);  // the hand-over should have ended this process

  guitest::Checks checks;
  auto watcher = [app, opener, &checks, console_text = console] {
    auto finish = [&](int code) { app->request_exit(code); };
    if (!guitest::wait_for([&] { return app->find_managed_state<vmr::Shell>() && app->get_window("main"); }, 30s))
      return finish(1);
    auto shell = vmr::shell_state(*app);
    // Set-up has run to its end once the console monitor's wake channel is in place (after the
    // scheme registration and the shortcut).
    if (!guitest::wait_for([&] { return shell->wake.get() != nullptr; }, 30s)) return finish(1);

    // The scheme handler: a desktop entry in the fresh data folder, the default for velmora.
    const char* data = std::getenv("XDG_DATA_HOME");
    auto entry = std::filesystem::path(data ? data : "") / "applications" / "gui_routes-handler.desktop";
    checks.check(guitest::wait_for([&] { return std::filesystem::exists(entry); }, 10s), "desktop entry written");
    checks.check(read_text(entry).find("x-scheme-handler/velmora") != std::string::npos, "entry names the scheme");
    checks.equal(guitest::run_capture("xdg-mime query default x-scheme-handler/velmora"), std::string("gui_routes-handler.desktop"),
                 "entry is the default handler");

    // The shortcut: Ctrl+Alt+N keeps "/contents/new" for the console and shows the main window.
    checks.check(!visible(app, "main"), "started hidden");
    (void)std::system("xdotool key ctrl+alt+n");
    checks.check(guitest::wait_for([&] { return shell->pending_console_route.get() == "/contents/new"; }, 20s),
                 "shortcut opens /contents/new");
    checks.check(guitest::wait_for([&] { return visible(app, "main"); }, 20s), "shortcut shows the main window");

    // A link opened with gio reaches the running program through the registered handler.
    (void)std::system("gio open 'velmora://open?path=%2Ftasks%3Fstatus%3Dfailed' >/dev/null 2>&1 &");
    checks.check(guitest::wait_for([&] { return shell->pending_console_route.get() == "/tasks?status=failed"; }, 40s),
                 "gio open velmora://open reaches the route");
    (void)std::system("gio open 'velmora://accounts/acc_9' >/dev/null 2>&1 &");
    checks.check(guitest::wait_for([&] { return visible(app, "local"); }, 40s), "local window shown");
    // The local page takes the route (kept for it or sent as "navigate") into its address.
    checks.check(guitest::wait_for(
                     [&] {
                       vfw::Window local = app->get_window("local");
                       const std::string url = local ? url_of(local) : "";
                       const std::string want = "#/accounts/acc_9";
                       return url.size() >= want.size() && url.compare(url.size() - want.size(), want.size(), want) == 0;
                     },
                     30s),
                 "velmora://accounts/<id> shows the local window at the account");

    // The console's sign-in page starts the automatic sign-in, which (with no stored session)
    // would take the main window back to its local page; this test stays on the console page
    // and only counts the attempts.
    auto auto_logins = std::make_shared<std::atomic<int>>(0);
    app->find_managed_state<vmr::NavigationHooks>()->try_auto_login = [auto_logins](vfw::AppHandle) {
      ++*auto_logins;
    };

    // Navigation on the console origin.
    vfw::Window main = app->get_window("main");
    auto console_url = *vmr::Url::parse(console_text);
    std::string login = vmr::console_url_for_route(*shell, "/dashboard").to_string();
    login = login.substr(0, login.size() - std::string("dashboard").size()) + "login";
    (void)main.navigate(*vmr::Url::parse(login));
    checks.check(guitest::wait_for([&] { return url_of(main).rfind(login, 0) == 0 && shell->console_shown.load(); }, 30s),
                 "main window on the console's login page");
    checks.check(!shell->local_nav_expected.load(), "a console page ends the local-page permission");
    checks.check(guitest::wait_for([&] { return auto_logins->load() >= 1; }, 10s),
                 "the console's sign-in page starts an automatic sign-in");

    auto opened = [&] { return opener->opened_so_far(); };
    (void)main.eval("location.href = 'https://external.invalid/page';");
    checks.check(guitest::wait_for([&] { return opened() == std::vector<std::string>{"https://external.invalid/page"}; }, 20s),
                 "a link to another site goes to the system opener");
    // A link to the local page is refused; the hash change after it shows the page stayed.
    (void)main.eval("location.href = 'vmr-app://localhost/shell.html';");
    (void)main.eval("setTimeout(() => { location.hash = 'after-local'; }, 300);");
    checks.check(guitest::wait_for([&] { return url_of(main).find("#after-local") != std::string::npos; }, 20s),
                 "the console stays after a link to shell.html");
    checks.check(url_of(main).rfind(login, 0) == 0, "not on shell.html");

    // A new window on the console origin loads in the main window.
    (void)main.eval("window.open('" + console_text + "/review', '_blank');");
    // Without a console session the console sends it on to its sign-in page, naming the route.
    checks.check(guitest::wait_for([&] { return url_of(main).find("login?next=") != std::string::npos &&
                                                url_of(main).find("review") != std::string::npos; }, 20s),
                 "a console new window loads in the main window (" + url_of(main) + ")");
    // The address changes before the sign-in document commits; ask that document itself.
    checks.check(guitest::page_holds(app, "main", "location.search.includes('next=') && document.readyState === 'complete'",
                                     20s),
                 "the console's sign-in page has loaded");

    // Guards through the real page bridge: the answer goes into the address's hash.
    auto ask_once = [&](vfw::Window& w, const std::string& cmd, const std::string& args_json) -> std::string {
      static int n = 0;
      std::string mark = "r" + std::to_string(++n);
      (void)w.eval("window.__VELMORA_IPC__.invoke('" + cmd + "', " + args_json +
                   ").then(v => { location.hash = '" + mark + "=ok:' + encodeURIComponent(JSON.stringify(v)); },"
                   " e => { location.hash = '" + mark + "=err:' + encodeURIComponent(typeof e === 'string' ? e :"
                   " JSON.stringify(e)); });");
      std::string got;
      guitest::wait_for(
          [&] {
            std::string u = url_of(w);
            size_t at = u.find("#" + mark + "=");
            if (at == std::string::npos) return false;
            got = vmr::percent_decode(u.substr(at + mark.size() + 2));
            return true;
          },
          20s);
      return got;
    };
    // A call made while the page was still being replaced (the address changes before the new
    // document commits) is rejected by the bridge; it is asked again on the new document.
    auto ask = [&](vfw::Window& w, const std::string& cmd, const std::string& args_json) {
      std::string got;
      for (int attempt = 0; attempt < 3; ++attempt) {
        got = ask_once(w, cmd, args_json);
        // A call evaluated in a document that was being replaced is lost: no answer at all.
        if (!got.empty() && got.rfind("err:IPC request failed", 0) != 0) break;
      }
      return got;
    };
    std::string info = ask(main, "desktop_info", "{}");
    checks.check(info.rfind("ok:{\"bridge_version\":1", 0) == 0, "console: desktop_info answers (" + info + ")");
    checks.equal(ask(main, "open_external", "{url: 'https://www.bilibili.com/video/1'}"), std::string("ok:true"),
                 "console: open_external of a trusted link");
    std::string sv = ask(main, "shell_view", "{}");
    checks.check(sv.rfind("err:", 0) == 0, "console: shell_view refused (" + sv + ")");
    checks.equal(ask(main, "open_local", "{route: 'logs'}"), std::string("ok:null"), "console: open_local");

    // The main window back on its local page.
    vmr::load_local_page(*app);
    checks.check(guitest::wait_for([&] { return guitest::page_ready(app, "main", "shell.html", "shell://view"); }, 30s),
                 "main window back on shell.html");
    checks.equal(ask(main, "desktop_info", "{}"), std::string("err:{\"code\":\"forbidden\"}"),
                 "shell page: desktop_info refused");
    checks.equal(ask(main, "notify", "{kind: 'info', text: 'x'}"), std::string("err:{\"code\":\"forbidden\"}"),
                 "shell page: notify refused");
    checks.check(ask(main, "shell_view", "{}").rfind("ok:", 0) == 0, "shell page: shell_view answers");
    checks.equal(ask(main, "open_local", "{route: 'jobs'}"), std::string("ok:null"), "shell page: open_local");

    vfw::Window local = app->get_window("local");
    checks.check(static_cast<bool>(local), "local window exists");
    if (local) {
      std::string r = ask(local, "desktop_info", "{}");
      checks.check(r.rfind("err:", 0) == 0 && r.find("not allowed") != std::string::npos, "local: desktop_info refused (" + r + ")");
      r = ask(local, "shell_view", "{}");
      checks.check(r.rfind("err:", 0) == 0, "local: shell_view refused (" + r + ")");
    }
    finish(checks.failures() == 0 ? 0 : 1);
  };
  guitest::run_and_end(app, watcher, {.checks = &checks});
}
