// GUI test (real WebKitGTK under Xvfb, the core simulator as the core, the web-service simulator
// as the update server, a notification server on a private session bus): the background check
// in compressed time shows one notification per new version; the local window's settings view
// shows the found update, switches the channel, checks, reports a failed installation with its
// text, turns log-on start off, and finally installs a good package into a test install folder.
// The installation runs the real exit work (core shut down, geometry saved) and starts the
// package's program, which records what it found for the calling script and confirms its start;
// this process then ends.
// Arguments: the simulator's base address, the Base64 verification key, the test install folder.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "auth/http_agent.hpp"
#include "core/core_link.hpp"
#include "desktop_services.hpp"
#include "gui_support.hpp"
#include "page_probe.hpp"
#include "real_app.hpp"
#include "runner.hpp"
#include "state/state.hpp"
#include "updates/updates.hpp"
#include "windows/windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using guitest::page_ready;
using guitest::wait_for;
using Json = nlohmann::json;

// The page answers a yes/no script expression by putting "?probe=<n>" into its fragment.
bool page_says(vfw::AppHandle app, const std::string& expr, std::chrono::milliseconds limit) {
  static int n = 0;
  const std::string mark = "probe=" + std::to_string(++n);
  return wait_for(
      [&] {
        vfw::Window w = app->get_window("local");
        if (!w) return false;
        (void)w.eval("try { if (" + expr + ") location.hash = '#/settings?" + mark + "'; } catch (e) {}");
        std::this_thread::sleep_for(150ms);
        auto url = w.url();
        return url && url->to_string().find(mark) != std::string::npos;
      },
      limit);
}

std::string has_text(const std::string& text) { return "document.body.innerText.includes('" + text + "')"; }

void click_button(vfw::AppHandle app, const std::string& text) {
  (void)app->get_window("local").eval("[...document.querySelectorAll('button')].find(b => b.innerText.includes('" +
                                      text + "') && !b.disabled).click()");
}

std::string switch_state(const std::string& label) {
  return "document.querySelector('[role=switch][aria-label=\"" + label + "\"]')";
}

// The simulator's admin API.
struct Admin {
  std::string base;
  vmr::HttpAgent agent;
  bool update(const Json& patch) {
    auto r = vmr::http_send(agent, {"POST", base + "/__admin/update", patch.dump(), "application/json", {}});
    return r && r->status == 200;
  }
  int manifest_requests(const std::string& channel) {
    auto r = vmr::http_send(agent, {"GET", base + "/__admin/requests", std::nullopt, "application/json", {}});
    int n = 0;
    if (!r) return -1;
    Json j = Json::parse(r->body, nullptr, false);
    const Json& list = j.is_array() ? j : j.value("requests", Json::array());
    for (const auto& q : list)
      if (q.is_object() && q.value("path", "") == "/desktop/" + channel + "/latest.json") ++n;
    return n;
  }
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: gui_update_check SIM_BASE PUBKEY INSTALL_DIR\n");
    guitest::end_program(2);
  }
  const char* out_env = std::getenv("VMR_TEST_OUT");
  if (!out_env) {
    std::fprintf(stderr, "VMR_TEST_OUT is not set\n");
    guitest::end_program(2);
  }
  const fs::path out = out_env;
  guitest::start_watchdog(std::chrono::seconds(160), "gui_update_check");
  guitest::DesktopServices services(/*click=*/false);
  if (!services.ok()) {
    std::fprintf(stderr, "FAIL: no notification server on the session bus\n");
    guitest::end_program(1);
  }
  Admin admin{argv[1], {}};
  const fs::path install_dir = argv[3];
  auto& env = vmr::update_env();
  env.endpoint = std::string(argv[1]) + "/desktop/stable/latest.json";
  env.pubkey = argv[2];
  env.location = [install_dir] { return vmr::Result<vfw::InstallLocation>(vfw::InstallLocation{install_dir, "velmora-helper"}); };
  env.first_wait = 300ms;
  env.period = 700ms;

  guitest::Checks checks;
  std::vector<std::string> args{argv[0], "--hidden"};
  auto app = guitest::build_real_app(argc, argv, args);

  auto director = [app, &checks, &services, &admin, out, install_dir] {
    auto fail_out = [&](const std::string& what) {
      checks.check(false, what);
      app->request_exit(1);
    };
    if (!wait_for([&] { return app->find_managed_state<vmr::AppState>() != nullptr; }, 40s)) return fail_out("set-up ran");
    auto state = vmr::app_state(*app);
    const std::string toast = "新版本 0.3.7 可以更新了，在「这台电脑 → 设置」里更新。";

    // The background check finds the stable release: one notification, and the slot holds it.
    checks.check(wait_for([&] { return !services.shown().empty(); }, 40s), "the background check shows a notification");
    if (services.shown().empty()) return fail_out("no notification");
    checks.equal(services.shown()[0].summary, std::string("Velmora"), "the notification's title");
    checks.equal(services.shown()[0].body, toast, "the notification names the version");
    checks.check(wait_for([&] { return state->pending_update.get() != nullptr; }, 10s), "the found update is pending");
    // Later checks find the same version: no second notification.
    const int seen = admin.manifest_requests("stable");
    checks.check(seen > 0 && wait_for([&] { return admin.manifest_requests("stable") >= seen + 3; }, 40s),
                 "the background check ran again");
    checks.equal(services.shown().size(), size_t(1), "the same version is announced once");

    // The settings view shows what the background check found.
    vmr::show_local_window_now(app, std::string("/settings"));
    checks.check(wait_for([&] { return page_ready(app, "local", "index.html", "core://state"); }, 40s),
                 "the local window shows index.html");
    checks.check(page_says(app, has_text("当前版本 0.3.6") + " && " + has_text("有新版本 0.3.7。修复了若干问题") + " && " +
                                    has_text("更新并重启"),
                           60s),
                 "the settings view shows the pending update");

    // Early access on: the outcome is cleared; a check finds the beta release.
    (void)app->get_window("local").eval(switch_state("提前体验新版本") + ".click()");
    checks.check(page_says(app,
                           switch_state("提前体验新版本") + ".getAttribute('aria-checked') === 'true' && " +
                               has_text("有新版本时会提醒你，更新后自动重启。"),
                           20s),
                 "early access on clears the found update");
    checks.equal(state->settings.with([](const vmr::ShellSettings& s) { return s.update_channel; }), std::string("beta"),
                 "the channel setting is beta");
    click_button(app, "检查更新");
    checks.check(page_says(app, has_text("有新版本 0.4.0-beta.1。"), 30s), "check_update finds the beta release");
    // And off again: back on stable, the check finds the stable release.
    (void)app->get_window("local").eval(switch_state("提前体验新版本") + ".click()");
    checks.check(page_says(app,
                           switch_state("提前体验新版本") + ".getAttribute('aria-checked') === 'false' && " +
                               has_text("有新版本时会提醒你，更新后自动重启。"),
                           20s),
                 "early access off clears the found update");
    click_button(app, "检查更新");
    checks.check(page_says(app, has_text("有新版本 0.3.7。"), 30s), "check_update finds the stable release");

    // A package whose signature does not match: the view reports the installation's text and
    // the install folder stays as it was.
    const std::string before = read_text(install_dir / "VERSION");
    checks.check(admin.update({{"channel", "stable"}, {"bad_signature", true}}), "the simulator signs other bytes");
    // The pending update takes its signature from the manifest: wait until the background check
    // has read the changed manifest twice (the second read starts after the first one's outcome
    // is stored).
    const int asked = admin.manifest_requests("stable");
    checks.check(wait_for([&] { return admin.manifest_requests("stable") >= asked + 2; }, 30s),
                 "the background check read the changed manifest");
    // The failure's toast may come and go between two looks at a loaded machine's page.
    (void)app->get_window("local").eval(guitest::record_toasts_script());
    checks.check(page_says(app, "window.__toastsSeen !== undefined", 20s), "the page records its toasts");
    click_button(app, "更新并重启");
    checks.check(page_says(app, has_text("更新没有完成，请稍后再试") + " || " + guitest::toast_seen("更新没有完成，请稍后再试"), 60s),
                 "a bad signature shows the install text");
    checks.equal(read_text(install_dir / "VERSION"), before, "the install folder is untouched");
    checks.check(admin.update({{"channel", "stable"}, {"bad_signature", false}}), "the simulator signs the package");
    const int asked_again = admin.manifest_requests("stable");
    checks.check(wait_for([&] { return admin.manifest_requests("stable") >= asked_again + 2; }, 30s),
                 "the background check read the mended manifest");

    // Log-on start off from the view: the user's entry goes.
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    const fs::path entry = fs::path(config_home ? config_home : "") / "autostart" / "Velmora.desktop";
    checks.check(fs::exists(entry), "set-up wrote the log-on entry");
    (void)app->get_window("local").eval(switch_state("开机时自动启动") + ".click()");
    checks.check(page_says(app, switch_state("开机时自动启动") + ".getAttribute('aria-checked') === 'false'", 20s),
                 "the log-on switch shows off");
    checks.check(wait_for([&] { return !fs::exists(entry); }, 10s), "the log-on entry is removed");

    // A good package: the background check has filled the slot again; the view, shown anew, offers it.
    checks.check(state->pending_update.get() != nullptr, "the update is pending again");
    (void)app->get_window("local").eval("location.hash = '#/'");
    checks.check(page_says(app, "!(" + has_text("开机时自动启动") + ")", 20s), "the settings view gave way to home");
    (void)app->get_window("local").eval("location.hash = '#/settings'");
    checks.check(page_says(app, has_text("有新版本 0.3.7。") + " && " + has_text("更新并重启"), 30s),
                 "the view offers the pending update again");

    // What the exit work must leave behind: the geometry saved, the core gone.
    const vmr::WindowGeometry geometry{111, 77, 900, 640, false};
    app->find_managed_state<vmr::Shell>()->tracked_geometry.set(geometry);
    auto core_pid = vmr::core_child_pid(*state->core_link);
    checks.check(core_pid.has_value(), "the core runs");
    std::ofstream(out / "core.pid") << (core_pid ? *core_pid : 0);
    if (checks.failures() != 0) return fail_out("the checks before the installation passed");
    checks.check(page_says(app, "!" + has_text("更新没有完成，请稍后再试"), 30s), "the earlier failure's toast has gone");
    std::fprintf(stderr, "installing\n");
    std::fflush(stderr);
    click_button(app, "更新并重启");
    // On success this process ends once the new program has confirmed, before the page can say
    // otherwise.
    checks.check(!page_says(app, has_text("更新没有完成，请稍后再试"), 60s), "the good package installs");
    fail_out("the new program took over");
  };
  guitest::run_and_end(app, director, {.checks = &checks, .loop_end_fails = true});
}
