// Start-up and set-up under the headless backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/startup.hpp"
#include "auth/auth_client.hpp"
#include "config/app_config.hpp"
#include "core/core_link.hpp"
#include "common/unique_fd.hpp"
#include "framework/headless/headless.hpp"
#include "framework/updater.hpp"
#include "framework/xdg_autostart.hpp"
#include "integration/service_sim_support.hpp"
#include "platform/autostart_entries.hpp"
#include "support/shell_fixture.hpp"
#include "windows/windows.hpp"

using namespace vmr;
using vfw::headless::HeadlessBackend;
using vfw::headless::HeadlessHarness;

namespace {

// Stands in for the single-instance facility: each start counts as the first one, and the callback
// that set-up registers is kept, so a test can play a second launch by calling it with that
// launch's arguments and working folder.
struct AlwaysFirst : vfw::SingleInstance {
  Result<bool> acquire(const std::vector<std::string>&, const std::string&,
                       std::function<void(std::vector<std::string>, std::string)> cb) override {
    on_second = std::move(cb);
    return true;
  }
  // Empty until acquire() has run, and calling an empty std::function throws, so a test waits for
  // set-up to be ready before it uses this.
  std::function<void(std::vector<std::string>, std::string)> on_second;
};

// Holds what build() needs to make an application: the set-up environment, the variables it sees
// and the facilities. Its getenv hook points back at this object, so declare the fixture before
// the application and the harness; it is then destroyed after them.
struct Fixture {
  std::filesystem::path dir;
  SetupEnv env;
  std::shared_ptr<AlwaysFirst> single = std::make_shared<AlwaysFirst>();
  std::map<std::string, std::string> vars;
  std::shared_ptr<vfw::Autostart> autostart;  // the log-on start facility, when a test gives one

  Fixture() {
    vars["VMR_CORE_URL"] = "http://127.0.0.1:9//";  // an external core: no supervisor thread in these tests
    // The process id keeps test programs that run side by side apart, and the object's address
    // separates fixtures alive at the same time within one process. Only the name is made here,
    // not the folder.
    dir = std::filesystem::temp_directory_path() / ("vmr-startup-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(reinterpret_cast<uintptr_t>(this)));
    env.console_url = "https://console.example.test";
    // The folder is copied into the hook, so this one, unlike getenv below, does not refer back to
    // the fixture.
    env.resolve_log_dir = [d = dir]() -> Result<std::string> { return (d / "logs").string(); };
    // Answers from vars alone, never from the real environment, and looks the name up at each
    // call. Entries a test adds after constructing the fixture are therefore seen.
    env.getenv = [this](const std::string& k) -> std::optional<std::string> {
      auto it = vars.find(k);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  // The facilities hook copies the two shared pointers when platform() is called. A test that
  // wants its own autostart has to set it before build(); a later assignment would not reach the
  // application.
  ShellPlatform platform() {
    ShellPlatform p;
    p.make_backend = [] { return std::make_unique<HeadlessBackend>(); };
    p.make_facilities = [s = single, a = autostart] {
      auto f = vfw::headless::make_recording_facilities();
      f.single_instance = s;
      // Without one from the test, the recording facility stays in place.
      if (a) f.autostart = a;
      return f;
    };
    return p;
  }
  vfw::AppHandle build(std::vector<std::string> argv = {"/usr/bin/velmora-helper"}) {
    auto app = build_shell_app(argv, platform(), env);
    EXPECT_TRUE(app) << (app ? "" : app.error().text());
    return *app;
  }
};

}  // namespace

// The flag must match a whole argument, letter case included, at any position. So "--hidden=1" and
// " --hidden" do not count, and an empty argument list gives false instead of reading a missing
// first element.
TEST(StartUp, HiddenFlagIsAnExactArgument) {
  struct Case {
    std::vector<std::string> argv;
    bool hidden;
  } cases[] = {
      {{"/bin/app"}, false},
      {{"/bin/app", "--hidden"}, true},
      {{"/bin/app", "velmora://open?path=/", "--hidden"}, true},
      {{"--hidden"}, true},  // the program path counts too
      {{"/bin/app", "--Hidden"}, false},
      {{"/bin/app", "--hidden=1"}, false},
      {{"/bin/app", " --hidden"}, false},
      {{}, false},
  };
  for (auto& c : cases) EXPECT_EQ(scan_hidden(c.argv), c.hidden) << ::testing::PrintToString(c.argv);
}

// The console address is reduced to its origin: user name, password, path, query and fragment go,
// a port stays unless it is the scheme's default. With port 8443 the second row keeps ":8443"; the
// last row loses ":443".
TEST(StartUp, DerivedAddresses) {
  struct Case {
    const char* console;
    const char* origin_text;
    const char* api;
    const char* sign_in;
    const char* script_origin;
  } cases[] = {
      {"https://console.velmora.cn", "https://console.velmora.cn/", "https://console.velmora.cn/api/v1",
       "https://console.velmora.cn/api/v1/desktop-auth", "https://console.velmora.cn"},
      {"https://user:pw@console.velmora.cn:8443/app/x?q=1#f", "https://console.velmora.cn:8443/",
       "https://console.velmora.cn:8443/api/v1", "https://console.velmora.cn:8443/api/v1/desktop-auth",
       "https://console.velmora.cn:8443"},
      {"http://127.0.0.1:47880", "http://127.0.0.1:47880/", "http://127.0.0.1:47880/api/v1",
       "http://127.0.0.1:47880/api/v1/desktop-auth", "http://127.0.0.1:47880"},
      {"https://console.velmora.cn:443/", "https://console.velmora.cn/", "https://console.velmora.cn/api/v1",
       "https://console.velmora.cn/api/v1/desktop-auth", "https://console.velmora.cn"},
  };
  for (auto& c : cases) {
    auto u = Url::parse(c.console);
    ASSERT_TRUE(u) << c.console;
    // The steps are chained as results: the origin text, which ends in a slash, feeds the API
    // base, and that feeds the sign-in base. The origin for the script is taken from the parsed
    // address and has no final slash.
    std::string origin = console_origin_text(*u);
    EXPECT_EQ(origin, c.origin_text);
    std::string api = api_base_for(origin);
    EXPECT_EQ(api, c.api);
    EXPECT_EQ(sign_in_base_for(api), c.sign_in);
    EXPECT_EQ(console_origin_for_script(*u), c.script_origin);
  }
  // Any run of slashes at the end of the API base is dropped before the last segment is added, so
  // no empty path segments appear.
  EXPECT_EQ(sign_in_base_for("https://x.test/api/v1///"), "https://x.test/api/v1/desktop-auth");
}

// A token already present is recognised by its exact letter case and left alone even when its
// version differs: 0.1.0 stays although 0.3.6 is asked for. The lower-case spelling does not
// count, so the token is added after it.
TEST(StartUp, UserAgentTokenIsAppendedOnce) {
  EXPECT_EQ(user_agent_with_token("Mozilla/5.0 X", "0.3.6"), "Mozilla/5.0 X VelmoraDesktop/0.3.6");
  EXPECT_EQ(user_agent_with_token("Mozilla/5.0 VelmoraDesktop/0.1.0", "0.3.6"), "Mozilla/5.0 VelmoraDesktop/0.1.0");
  EXPECT_EQ(user_agent_with_token("Mozilla/5.0 velmoradesktop/0.1.0", "0.3.6"),
            "Mozilla/5.0 velmoradesktop/0.1.0 VelmoraDesktop/0.3.6");
  EXPECT_EQ(user_agent_with_token(user_agent_with_token("UA", "0.3.6"), "0.3.6"), "UA VelmoraDesktop/0.3.6");
}

// ElementsAre fixes the number of facilities as well as their order, so adding, dropping or moving
// a registration means changing this list.
TEST(StartUp, FacilitiesAreRegisteredInOrder) {
  Fixture f;
  auto app = f.build();
  EXPECT_THAT(app->facilities().order,
              ::testing::ElementsAre("single-instance", "global-shortcut", "deep-link", "autostart", "notification",
                                     "updater", "process", "opener"));
  EXPECT_THAT(app->autostart_args(), ::testing::ElementsAre("--hidden"));
  EXPECT_EQ(app->context().package.version, "0.3.6");
  EXPECT_EQ(app->context().identifier, "com.velmora.helper");
  EXPECT_EQ(app->context().csp, content_security_policy()) << "the pages run under the configured policy";
  EXPECT_THAT(app->context().deep_link_schemes, ::testing::ElementsAre("velmora"));
  // The default window icon is the program's logo, decoded to RGBA.
  ASSERT_TRUE(app->context().default_window_icon);
  const auto& icon = *app->context().default_window_icon;
  EXPECT_GT(icon.width, 0u);
  // RGBA takes four bytes a pixel: an icon of 32 by 32 would need 4096. Converting the width to
  // size_t first makes the whole product a size_t.
  EXPECT_EQ(icon.rgba.size(), size_t(icon.width) * icon.height * 4);
}

// Follows one console address through set-up: into Shell, into the sign-in client's base address
// and into the script given to the main window. It also pins the values that state and window
// start with.
TEST(StartUp, SetUpBuildsStateAndMainWindow) {
  Fixture f;
  // The initial values are read while the console monitor's first probe is still out.
  auto probe = std::make_shared<test::ParkedProbe>();
  f.env.console_probe = [probe] { return probe->probe(); };
  auto app = f.build();
  HeadlessHarness h(app);
  h.wait_ready();

  auto state = app->find_managed_state<AppState>();
  auto shell = app->find_managed_state<Shell>();
  ASSERT_TRUE(state);
  ASSERT_TRUE(shell);
  // AppState's initial values.
  EXPECT_FALSE(state->last_status.get());
  EXPECT_FALSE(state->event_cursor.get().core_base);
  EXPECT_EQ(state->event_cursor.get().last_id, 0);
  EXPECT_TRUE(state->recent_notifications.get().entries.empty());
  EXPECT_EQ(state->recent_notifications.get().window, std::chrono::seconds(600));
  EXPECT_FALSE(state->pending_local_route.get());
  EXPECT_FALSE(state->pending_update.get());
  EXPECT_EQ(state->settings.get(), default_settings());
  // Shell's initial values.
  EXPECT_EQ(shell->console_url.to_string(), "https://console.example.test/");
  ASSERT_TRUE(shell->auth_client);
  // The client is held through its base type; the cast gives access to the HTTP settings checked
  // below and yields null for another kind of client.
  auto* http_client = dynamic_cast<HttpAuthClient*>(shell->auth_client.get());
  ASSERT_TRUE(http_client) << "the sign-in client speaks HTTP";
  EXPECT_EQ(http_client->base(), "https://console.example.test/api/v1/desktop-auth");
  EXPECT_EQ(http_client->agent().user_agent, "Velmora/0.3.6 VelmoraDesktop/0.3.6");
  EXPECT_EQ(http_client->agent().connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(http_client->agent().total_timeout, std::chrono::seconds(20));
  EXPECT_FALSE(http_client->agent().follow_redirects);
  EXPECT_FALSE(http_client->agent().use_proxy);
  ASSERT_TRUE(shell->session_store);
  EXPECT_EQ(shell->view.get().phase, ShellView::Phase::Loading);
  EXPECT_FALSE(shell->login.get());
  EXPECT_FALSE(shell->pending_console_route.get());
  EXPECT_FALSE(shell->last_silent_reauth.get());
  EXPECT_TRUE(shell->wake.get());
  EXPECT_TRUE(shell->downloads.get().empty());
  EXPECT_TRUE(shell->external_opens.get().empty());
  EXPECT_EQ(shell->probe_failures.load(), 0u);
  EXPECT_TRUE(shell->local_nav_expected.load());
  EXPECT_FALSE(shell->console_shown.load());
  EXPECT_FALSE(shell->offline.load());
  EXPECT_FALSE(shell->reshow_main.load());

  // The main window: shell.html, the build parameters, the console fallback script with the
  // console origin, the user-agent token, shown because --hidden was not given.
  auto w = h.backend().window("main");
  ASSERT_TRUE(w);
  // The window's state is read on the UI thread, where it is changed. A failed ASSERT in this
  // lambda leaves only the lambda, not the test.
  h.on_ui([&] {
    auto& s = w->state();
    EXPECT_EQ(s.url, "vmr-app://localhost/shell.html");
    EXPECT_EQ(s.build.title, "Velmora");
    EXPECT_EQ(s.build.inner_size.width, 1280);
    EXPECT_EQ(s.build.inner_size.height, 800);
    ASSERT_TRUE(s.build.min_inner_size);
    EXPECT_EQ(s.build.min_inner_size->width, 1024);
    EXPECT_EQ(s.build.min_inner_size->height, 640);
    ASSERT_EQ(s.build.init_scripts.size(), 1u);
    EXPECT_NE(s.build.init_scripts[0].find("var CONSOLE_ORIGIN = \"https://console.example.test\";"), std::string::npos);
    // The placeholder must be gone as well: finding the filled-in line alone would not show that
    // every occurrence was replaced.
    EXPECT_EQ(s.build.init_scripts[0].find("__CONSOLE_ORIGIN__"), std::string::npos);
    EXPECT_THAT(s.user_agent, ::testing::EndsWith(" VelmoraDesktop/0.3.6"));
    EXPECT_TRUE(s.visible);
    EXPECT_GE(s.focus_calls, 1);
  });
}

TEST(StartUp, ExternalCoreIsReadyAtOnce) {
  Fixture f;
  auto app = f.build({"/usr/bin/velmora-helper", "--hidden"});
  HeadlessHarness h(app);
  h.wait_ready();
  auto link = app_state(*app)->core_link;
  auto ep = core_endpoint(*link);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->base_url, "http://127.0.0.1:9");
  EXPECT_EQ(ep->token, "");
  EXPECT_EQ(core_state_snapshot(*link).phase, CorePhase::ready);
  // core_state answers the local window with the state's JSON form.
  auto r = h.invoke("local", "vmr-app://localhost/index.html", "core_state", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"phase":"ready","restarts":0,"message":null})");
}

TEST(StartUp, HiddenStartShowsNoWindow) {
  Fixture f;
  auto app = f.build({"/usr/bin/velmora-helper", "--hidden"});
  HeadlessHarness h(app);
  h.wait_ready();
  auto w = h.backend().window("main");
  ASSERT_TRUE(w);
  h.on_ui([&] {
    EXPECT_FALSE(w->state().visible);
    // The count catches what the visible flag cannot: a window shown briefly and hidden again
    // before this check.
    EXPECT_EQ(w->state().show_calls, 0);
  });
}

// Started by an updater that waits for its word: the program takes the channel out of its
// environment (nothing it starts inherits it) and confirms once set-up has finished.
TEST(StartUp, AFinishedSetUpConfirmsTheStartToTheUpdater) {
  // pair[0] plays the updater, pair[1] is the end the program inherits by number through the
  // environment variable.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Only the updater's end is owned here. The other one belongs to the program, which must close
  // it; closing it here too could hit an unrelated descriptor that has taken the same number.
  const UniqueFd updater_end(pair[0]);
  ::setenv(vfw::kStartConfirmEnv, std::to_string(pair[1]).c_str(), 1);
  vfw::take_start_confirmation();
  EXPECT_EQ(std::getenv(vfw::kStartConfirmEnv), nullptr);
  EXPECT_EQ(::fcntl(pair[1], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  Fixture f;
  auto app = f.build({"/usr/bin/velmora-helper", "--hidden"});
  HeadlessHarness h(app);
  h.wait_ready();
  ASSERT_TRUE(app_state(*app));
  pollfd p{updater_end.get(), POLLIN, 0};
  // The confirmation may come after the harness reports ready, so the test waits up to 30 seconds
  // for it. Going straight to recv could block forever if no word came.
  ASSERT_EQ(::poll(&p, 1, 30'000), 1);
  char word[2] = {};
  // The buffer has room for two bytes, so a result of 1 shows a single byte was waiting. The 0
  // from the next call means end of stream, with nothing sent after that byte.
  EXPECT_EQ(::recv(updater_end.get(), word, sizeof word, 0), 1);
  EXPECT_EQ(::recv(updater_end.get(), word, sizeof word, 0), 0) << "the program's end of the channel is closed";
}

// The first value registered for a type wins: the second int is refused and a lookup still finds
// 1. A type that was never registered gives null.
TEST(StartUp, ManagedStateIsRegisteredOncePerType) {
  Fixture f;
  auto app = f.build();
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  EXPECT_TRUE(app->manage(a));
  EXPECT_FALSE(app->manage(b));
  EXPECT_EQ(*app->find_managed_state<int>(), 1);
  EXPECT_FALSE(app->find_managed_state<double>());
}

TEST(StartUpDeathTest, BrokenConsoleAddressIsAFatalStop) {
  // This style runs the test program afresh for the child instead of continuing in a forked copy,
  // which matters in a process where other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Fixture f;
  f.env.console_url = "not a url";
  // The block runs in the child. It must end with exit code 101 and have the given text in its
  // error output, whichever of the three steps stops it.
  EXPECT_EXIT(
      {
        auto app = f.build();
        HeadlessHarness h(app);
        h.wait_ready();
      },
      ::testing::ExitedWithCode(101), "默认控制台地址");
}

TEST(StartUpDeathTest, UnresolvableLogDirectoryFailsSetUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Fixture f;
  // The text of the failure has to reach the child's error output, so the cause remains readable
  // when set-up stops.
  f.env.resolve_log_dir = []() -> Result<std::string> { return fail_text("HOME is not set"); };
  EXPECT_EXIT(
      {
        auto app = f.build();
        HeadlessHarness h(app);
        h.wait_ready();
      },
      ::testing::ExitedWithCode(101), "HOME is not set");
}

TEST(StartUp, SecondInstanceDeliversASingleLinkAndReveals) {
  // The console answers (the web-service simulator), so the console monitor never falls back
  // offline and a reveal shows the main window rather than the local one.
  vmr::test::ServiceSim console;
  ASSERT_TRUE(console.start());
  Fixture f;
  // The simulator must already be running, as its origin is asked for here, and the address has to
  // be in place before build() reads it.
  f.env.console_url = console.origin();
  auto app = f.build({"/usr/bin/velmora-helper", "--hidden"});
  HeadlessHarness h(app);
  h.wait_ready();
  std::vector<std::vector<std::string>> delivered;
  std::mutex mu;
  app->on_open_url([&](std::vector<std::string> links) {
    // The callback need not run on the test's thread, so both it and the final checks take the
    // lock.
    std::lock_guard lk(mu);
    delivered.push_back(links);
  });
  auto w = h.backend().window("main");
  // Two arguments after the program path: only the reveal.
  h.on_ui([&] { f.single->on_second({"/usr/bin/velmora-helper", "velmora://open?path=/a", "x"}, "/"); });
  // One link: delivered and revealed.
  h.on_ui([&] { f.single->on_second({"/usr/bin/velmora-helper", "velmora://open?path=/b"}, "/"); });
  // Not a link of our scheme: only the reveal.
  h.on_ui([&] { f.single->on_second({"/usr/bin/velmora-helper", "https://example.com/"}, "/"); });
  // Reveals may finish after the callbacks return, so this polls for about two seconds (200 rounds
  // of 10 ms) and stops early at three.
  for (int i = 0; i < 200; ++i) {
    bool shown = false;
    h.on_ui([&] { shown = w->state().show_calls >= 3; });
    if (shown) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The hidden start contributes no show, so the three launches account for exactly one each.
  h.on_ui([&] { EXPECT_EQ(w->state().show_calls, 3); });
  std::lock_guard lk(mu);
  // One delivery from three launches: neither the launch with an extra argument nor the one with a
  // foreign scheme passed a link on.
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_THAT(delivered[0], ::testing::ElementsAre("velmora://open?path=/b"));
}

TEST(StartUp, SetUpRestoresAMissingLogOnEntryUnlessTheUserSwitchedItOff) {
  struct Case {
    const char* what;
    std::optional<std::string> user_entry;  // the user's entry before the start
    bool rewritten;
  } cases[] = {
      {"no entry: written again", std::nullopt, true},
      {"switched off by the user: left alone", "[Desktop Entry]\nType=Application\nName=Velmora\nExec=/x\nHidden=true\n",
       false},
  };
  for (const auto& c : cases) {
    Fixture f;
    // These variables keep the entry lookups inside the fixture's folder and away from the real
    // user's configuration. They are set before the entries object is made, so it finds them
    // whenever it reads them.
    f.vars["HOME"] = f.dir.string();
    f.vars["XDG_CONFIG_HOME"] = (f.dir / "config").string();
    f.vars["XDG_CONFIG_DIRS"] = (f.dir / "xdg").string();
    auto entries = std::make_shared<platform::LinuxAutostartEntries>(f.env.getenv);
    // Set-up and the autostart facility share one entries object, so both work on the same file.
    f.env.autostart_entries = [entries]() -> std::shared_ptr<platform::AutostartEntries> { return entries; };
    f.autostart = std::make_shared<vfw::XdgAutostart>(entries, "Velmora", "/opt/velmora/velmora-helper",
                                                      std::vector<std::string>{"--hidden"});
    const auto file = f.dir / "config" / "autostart" / "Velmora.desktop";
    if (c.user_entry) {
      std::filesystem::create_directories(file.parent_path());
      // The temporary stream is closed at the end of this statement, so the entry is completely
      // written before the application starts.
      std::ofstream(file) << *c.user_entry;
    }
    auto app = f.build({"/usr/bin/velmora-helper", "--hidden"});
    HeadlessHarness h(app);
    h.wait_ready();
    // The setting is on in both cases, so the different outcomes come from the entry on disk.
    ASSERT_EQ(app_state(*app)->settings.get().autostart, true) << c.what;
    std::stringstream text;
    // A missing file adds nothing to the text, and the comparisons below then fail.
    text << std::ifstream(file).rdbuf();
    if (c.rewritten) {
      EXPECT_NE(text.str().find("Exec=\"/opt/velmora/velmora-helper\" --hidden\n"), std::string::npos) << text.str();
      EXPECT_TRUE(f.autostart->is_enabled().value_or(false)) << c.what;
    } else {
      EXPECT_EQ(text.str(), *c.user_entry) << c.what;
      // The fallback is the opposite of what is expected, here and in the other branch, so an
      // error from is_enabled fails the check instead of passing for an answer.
      EXPECT_FALSE(f.autostart->is_enabled().value_or(true)) << c.what;
    }
  }
}
