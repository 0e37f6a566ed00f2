// Updates against the web-service simulator's update server as a real process: the checks of
// both channels, every way an installation can fail (each leaves the installed folder as it
// was), and a good package installed into a test install folder and started from there.
#include <gtest/gtest.h>
#include <httplib.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "../../sim/tests/sim_process.hpp"
#include "app/commands.hpp"
#include "app/wiring.hpp"
#include "state/state.hpp"
#include "auth/http_agent.hpp"
#include "core/core_link.hpp"
#include "framework/updater.hpp"
#include "settings/settings.hpp"
#include "support/update_packages.hpp"
#include "support/ipc_test_support.hpp"
#include "updates/updates.hpp"

using namespace update_test;
using vfw::Json;
namespace fs = std::filesystem;

namespace {

const std::string kServiceSim = std::string(VMR_BUILD_DIR) + "/sim/service-sim";
const std::string kKeyDir = std::string(VMR_BUILD_DIR) + "/sim/update-key";

std::string sim_public_key() {
  std::string b64 = read_file(kKeyDir + "/velmora-update.pub.b64");
  while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.pop_back();
  return b64;
}

// The simulator on an ephemeral port of 127.0.0.1, ended with the test.
class ServiceSim {
 public:
  explicit ServiceSim(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--port", "0", "--exit-on-eof"};
    args.insert(args.end(), extra.begin(), extra.end());
    child_ = std::make_unique<simtest::Child>(kServiceSim, args);
    for (int i = 0; i < 50 && port_ == 0; ++i) {
      auto line = child_->read_line(std::chrono::milliseconds(200));
      if (line && line->rfind("SERVICE-SIM-READY ", 0) == 0) port_ = Json::parse(line->substr(18))["port"].get<int>();
    }
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string endpoint() const { return base() + "/desktop/stable/latest.json"; }
  // Changes a channel's release (POST /__admin/update).
  bool configure(const Json& body) {
    vmr::HttpAgent agent;
    auto r = vmr::http_send(agent, {"POST", base() + "/__admin/update", body.dump(), "application/json", {}});
    return r && r->status == 200;
  }

 private:
  std::unique_ptr<simtest::Child> child_;
  int port_ = 0;
};

// A folder standing in for the installed program: <tmp>/app with the program and a file.
struct InstallFolder {
  TempDir tmp;
  fs::path dir;
  InstallFolder() : dir(tmp.path() / "app") {
    fs::create_directories(dir / "lib");
    std::ofstream(dir / "velmora-helper") << "#!/bin/sh\necho old\n";
    ::chmod((dir / "velmora-helper").c_str(), 0755);
    std::ofstream(dir / "lib" / "data.txt") << "old data";
    ::chmod(tmp.path().c_str(), 0755);
  }
  vfw::InstallLocation location() const { return {dir, "velmora-helper"}; }
  // Names in <tmp> other than "app" (what an installation left beside the folder).
  std::vector<std::string> siblings() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(tmp.path()))
      if (e.path().filename() != "app") out.push_back(e.path().filename().string());
    return out;
  }
};

// The new version's package: a program that writes where it runs from and its arguments into
// the file named by VMR_TEST_STARTED, and a version file.
std::string new_version_package(const std::string& version) {
  return make_zip({{"velmora-helper",
                    "#!/bin/sh\nprintf '%s %s\\n' \"$0\" \"$*\" > \"$VMR_TEST_STARTED\"\n", 0100755},
                   {"VERSION", version + "\n", 0100644},
                   {"lib/", "", 040755},
                   {"lib/data.txt", "new data", 0100644}});
}

fs::path write_temp(const TempDir& t, const std::string& name, const std::string& bytes) {
  fs::path p = t.path() / name;
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

// The application on the headless backend with the update commands, pointed at the simulator.
struct AppFixture {
  TempDir settings_dir;
  vfw::AppHandle app;
  std::shared_ptr<vmr::AppState> state;
  std::shared_ptr<vfw::headless::RecordingNotifier> notifier;
  std::atomic<int> before_exit_runs{0};

  AppFixture(const std::string& endpoint, std::string pubkey = sim_public_key()) {
    auto roaming = settings_dir.path();
    vmr::set_roaming_folder_lookup([roaming]() -> std::optional<fs::path> { return roaming; });
    auto context = vmr::build_shell_context(vmr::kBuiltInConsoleUrl);
    context->updater.endpoints = {endpoint};
    context->updater.pubkey = std::move(pubkey);
    auto facilities = vfw::headless::make_recording_facilities();
    notifier = std::static_pointer_cast<vfw::headless::RecordingNotifier>(facilities.notifier);
    vfw::Builder builder;
    builder.invoke_handler(vmr::dispatch_command).notification();
    builder.command_line({"/old/velmora-helper", "--hidden"}, "/");
    app = *builder.build(std::move(*context), std::make_unique<vfw::headless::HeadlessBackend>(), std::move(facilities));
    state = std::make_shared<vmr::AppState>(std::make_shared<vmr::CoreLink>(settings_dir.path() / "logs"),
                                            vmr::default_settings());
    app->manage(state);
    auto hooks = std::make_shared<vmr::UpdateHooks>();
    hooks->before_exit = [this](vfw::AppHandle) { ++before_exit_runs; };
    hooks->notify = [this](vfw::App&, const std::string& body) {
      vfw::Notification n;
      n.title = "Velmora";
      n.body = body;
      return bool(notifier->show(n));
    };
    app->manage(hooks);
  }
  ~AppFixture() {
    vmr::set_roaming_folder_lookup(nullptr);
    vmr::update_env() = vmr::UpdateEnv{};
  }
};

}  // namespace

TEST(UpdateSim, CheckFindsTheChannelsVersion) {
  ServiceSim sim;
  ASSERT_NE(sim.port(), 0);
  AppFixture f(sim.endpoint());
  {
    vfw::headless::HeadlessHarness h(f.app);
    using ipc_test::kLocalPage;
    EXPECT_EQ(h.invoke("local", kLocalPage, "pending_update", "{}").body, "null");
    auto stable = h.invoke("local", kLocalPage, "check_update", "{}", std::chrono::seconds(60));
    EXPECT_EQ(stable.status, 200);
    EXPECT_EQ(Json::parse(stable.body), Json::parse(R"({"version":"0.3.7","notes":"修复了若干问题，提升了稳定性。"})"));
    EXPECT_EQ(h.invoke("local", kLocalPage, "pending_update", "{}").body, stable.body);

    ASSERT_EQ(h.invoke("local", kLocalPage, "set_update_channel", R"({"channel":"beta"})").status, 200);
    auto beta = h.invoke("local", kLocalPage, "check_update", "{}", std::chrono::seconds(60));
    EXPECT_EQ(Json::parse(beta.body), Json::parse(R"({"version":"0.4.0-beta.1","notes":"提前体验：新的任务列表。"})"));

    // A channel whose release is not newer clears the slot.
    ASSERT_TRUE(sim.configure({{"channel", "stable"}, {"version", "0.3.6"}}));
    ASSERT_EQ(h.invoke("local", kLocalPage, "set_update_channel", R"({"channel":"stable"})").status, 200);
    EXPECT_EQ(h.invoke("local", kLocalPage, "check_update", "{}", std::chrono::seconds(60)).body, "null");
    EXPECT_EQ(h.invoke("local", kLocalPage, "pending_update", "{}").body, "null");

    // A manifest that answers 404: the check's text, the slot as it was.
    ASSERT_TRUE(sim.configure({{"channel", "beta"}, {"manifest_status", 404}}));
    ASSERT_EQ(h.invoke("local", kLocalPage, "set_update_channel", R"({"channel":"beta"})").status, 200);
    auto missing = h.invoke("local", kLocalPage, "check_update", "{}", std::chrono::seconds(60));
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(Json::parse(missing.body), "没能检查更新，请检查网络后重试");
  }
  ipc_test::wait_sole_owner(f.app);
}

TEST(UpdateSim, BackgroundCheckToastsOncePerVersion) {
  ServiceSim sim;
  ASSERT_NE(sim.port(), 0);
  AppFixture f(sim.endpoint());
  vmr::update_env().first_wait = std::chrono::milliseconds(10);
  vmr::update_env().period = std::chrono::milliseconds(150);
  vmr::update_env().location = [] { return vmr::Result<vfw::InstallLocation>(vfw::InstallLocation{}); };
  auto shown = [&] {
    std::lock_guard lk(f.notifier->mu);
    return f.notifier->shown;
  };
  auto wait_until = [](const std::function<bool()>& cond) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return cond();
  };
  vmr::spawn_update_task(f.app);
  // The task works with the environment it started with: the shared one may change or be reset
  // (as each test's end does) while the task still runs.
  vmr::update_env() = vmr::UpdateEnv{};
  // The first find toasts, and the slot holds it without any check_update.
  ASSERT_TRUE(wait_until([&] { return !shown().empty(); }));
  EXPECT_EQ(shown()[0].body, "新版本 0.3.7 可以更新了，在「这台电脑 → 设置」里更新。");
  EXPECT_EQ(shown()[0].title, "Velmora");
  ASSERT_TRUE(wait_until([&] { return f.state->pending_update.get() != nullptr; }));
  EXPECT_EQ(f.state->pending_update.get()->release.version, "0.3.7");

  // Later checks find 0.3.7 again: no toast. The admin log shows that they ran.
  auto manifest_requests = [&] {
    vmr::HttpAgent agent;
    auto r = vmr::http_send(agent, {"GET", sim.base() + "/__admin/requests", std::nullopt, "application/json", {}});
    int n = 0;
    if (!r) return n;
    Json j = Json::parse(r->body, nullptr, false);
    const Json& list = j.is_array() ? j : j.value("requests", Json::array());
    for (const auto& q : list)
      if (q.value("path", "") == "/desktop/stable/latest.json") ++n;
    return n;
  };
  const int before = manifest_requests();
  ASSERT_TRUE(wait_until([&] { return manifest_requests() >= before + 3; }));
  EXPECT_EQ(shown().size(), 1u);

  // After the user's check found nothing the slot is empty, and the next find toasts again.
  f.state->pending_update.set(nullptr);
  ASSERT_TRUE(wait_until([&] { return shown().size() == 2; }));
  // A new version toasts once more.
  ASSERT_TRUE(sim.configure({{"channel", "stable"}, {"version", "0.3.8"}}));
  ASSERT_TRUE(wait_until([&] { return shown().size() >= 3; }));
  EXPECT_EQ(shown()[2].body, "新版本 0.3.8 可以更新了，在「这台电脑 → 设置」里更新。");
  ipc_test::wait_sole_owner(f.app);
}

TEST(UpdateSim, FailedInstallationsLeaveTheInstalledFolderUntouched) {
  TempDir files;
  auto other_key = sim::minisign::generate();
  const fs::path other_key_file = write_temp(files, "other.key", sim::minisign::secret_key_file(other_key));
  const std::string good = new_version_package("0.3.7");
  const fs::path dotdot = write_temp(files, "dotdot.zip", make_zip({{"velmora-helper", "#!/bin/sh\n", 0100755},
                                                                     {"../escaped", "x", 0100644}}));
  const fs::path link = write_temp(files, "link.zip", make_zip({{"velmora-helper", "/bin/sh", 0120777}}));
  const fs::path truncated = write_temp(files, "truncated.zip", good.substr(0, good.size() - 40));
  const fs::path not_zip = write_temp(files, "not.zip", "this is not a zip archive\n");
  const fs::path huge = write_temp(files, "huge.zip", good + std::string(3u << 20, 'x'));
  const fs::path no_program = write_temp(files, "noprog.zip", make_zip({{"VERSION", "0.3.7\n", 0100644}}));

  struct Case {
    const char* what;
    std::vector<std::string> sim_args;
    Json admin;  // applied to the stable channel before the check
    const char* check_answer;  // the check's body
    bool unreachable_at_install = false;
  };
  const Case cases[] = {
      {"bad signature", {}, {{"bad_signature", true}}, nullptr},
      {"another key's signature", {"--update-key", other_key_file.string()}, {}, nullptr},
      {"package with a .. entry", {"--package", dotdot.string()}, {}, nullptr},
      {"package with a link", {"--package", link.string()}, {}, nullptr},
      {"truncated package", {"--package", truncated.string()}, {}, nullptr},
      {"package that is not a ZIP", {"--package", not_zip.string()}, {}, nullptr},
      {"huge package", {"--package", huge.string()}, {}, nullptr},
      {"package without the program", {"--package", no_program.string()}, {}, nullptr},
      {"package answering 404", {}, {{"package_status", 404}}, nullptr},
      {"server gone before the download", {}, {}, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallFolder install;
    const auto before = snapshot(install.dir);
    auto sim = std::make_unique<ServiceSim>(c.sim_args);
    ASSERT_NE(sim->port(), 0);
    if (!c.admin.empty()) {
      Json body = c.admin;
      body["channel"] = "stable";
      ASSERT_TRUE(sim->configure(body));
    }
    AppFixture f(sim->endpoint());
    std::atomic<int> restarts{0};
    vmr::update_env().location = [&] { return vmr::Result<vfw::InstallLocation>(install.location()); };
    vmr::update_env().restart = [&](const fs::path&, const std::vector<std::string>&) {
      ++restarts;
      return vmr::Status{};
    };
    vmr::update_env().max_package_bytes = 2u << 20;
    {
      vfw::headless::HeadlessHarness h(f.app);
      auto check = h.invoke("local", ipc_test::kLocalPage, "check_update", "{}", std::chrono::seconds(60));
      ASSERT_EQ(check.status, 200) << check.body;
      EXPECT_EQ(Json::parse(check.body)["version"], "0.3.7");
      if (c.unreachable_at_install) sim.reset();
      auto r = h.invoke("local", ipc_test::kLocalPage, "install_update", "{}", std::chrono::seconds(90));
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(Json::parse(r.body), "更新没有完成，请稍后再试");
      // The update was discarded with the failed attempt.
      auto again = h.invoke("local", ipc_test::kLocalPage, "install_update", "{}");
      EXPECT_EQ(Json::parse(again.body), "请先检查更新");
    }
    ipc_test::wait_sole_owner(f.app);
    EXPECT_EQ(snapshot(install.dir), before);
    EXPECT_TRUE(install.siblings().empty());
    EXPECT_EQ(restarts.load(), 0);
    EXPECT_EQ(f.before_exit_runs.load(), 0);
    EXPECT_FALSE(fs::exists(install.tmp.path() / "escaped"));
  }
}

TEST(UpdateSim, UnreachableServerGivesTheCheckText) {
  int port = 0;
  {
    ServiceSim gone;
    port = gone.port();
  }  // the port is closed again
  AppFixture f("http://127.0.0.1:" + std::to_string(port) + "/desktop/stable/latest.json");
  {
    vfw::headless::HeadlessHarness h(f.app);
    auto r = h.invoke("local", ipc_test::kLocalPage, "check_update", "{}", std::chrono::seconds(60));
    EXPECT_EQ(Json::parse(r.body), "没能检查更新，请检查网络后重试");
  }
  ipc_test::wait_sole_owner(f.app);
}

TEST(UpdateSim, NoKeyConfiguredInstallsNothing) {
  InstallFolder install;
  const auto before = snapshot(install.dir);
  TempDir files;
  ServiceSim sim({"--package", write_temp(files, "good.zip", new_version_package("0.3.7")).string()});
  ASSERT_NE(sim.port(), 0);
  AppFixture f(sim.endpoint(), "");
  vmr::update_env().location = [&] { return vmr::Result<vfw::InstallLocation>(install.location()); };
  {
    vfw::headless::HeadlessHarness h(f.app);
    ASSERT_EQ(h.invoke("local", ipc_test::kLocalPage, "check_update", "{}", std::chrono::seconds(60)).status, 200);
    auto r = h.invoke("local", ipc_test::kLocalPage, "install_update", "{}", std::chrono::seconds(60));
    EXPECT_EQ(Json::parse(r.body), "更新没有完成，请稍后再试");
  }
  ipc_test::wait_sole_owner(f.app);
  EXPECT_EQ(snapshot(install.dir), before);
  EXPECT_EQ(f.before_exit_runs.load(), 0);
}

TEST(UpdateSim, AGoodPackageIsSwappedInAfterTheHookAndRestarted) {
  InstallFolder install;
  TempDir files;
  ServiceSim sim({"--package", write_temp(files, "good.zip", new_version_package("0.3.7")).string()});
  ASSERT_NE(sim.port(), 0);
  AppFixture f(sim.endpoint());
  std::vector<std::pair<std::string, std::string>> seen_by_hook;
  auto hooks = f.app->find_managed_state<vmr::UpdateHooks>();
  hooks->before_exit = [&](vfw::AppHandle) {
    ++f.before_exit_runs;
    seen_by_hook = snapshot(install.dir);  // the old folder is still in place
  };
  std::vector<std::string> restart_argv;
  vmr::update_env().location = [&] { return vmr::Result<vfw::InstallLocation>(install.location()); };
  vmr::update_env().restart = [&](const fs::path& program, const std::vector<std::string>& argv) {
    restart_argv = argv;
    restart_argv.insert(restart_argv.begin(), program.string());
    return vmr::Status{};
  };
  const auto old = snapshot(install.dir);
  {
    vfw::headless::HeadlessHarness h(f.app);
    ASSERT_EQ(h.invoke("local", ipc_test::kLocalPage, "check_update", "{}", std::chrono::seconds(60)).status, 200);
    auto r = h.invoke("local", ipc_test::kLocalPage, "install_update", "{}", std::chrono::seconds(60));
    EXPECT_EQ(r.status, 200) << r.body;
  }
  ipc_test::wait_sole_owner(f.app);
  EXPECT_EQ(f.before_exit_runs.load(), 1);
  EXPECT_EQ(seen_by_hook, old);
  EXPECT_EQ(read_file(install.dir / "VERSION"), "0.3.7\n");
  EXPECT_EQ(read_file(install.dir / "lib" / "data.txt"), "new data");
  const std::string program = (install.dir / "velmora-helper").string();
  EXPECT_EQ(restart_argv, (std::vector<std::string>{program, program, "--hidden"}));
  // The replaced folder is gone; nothing else is left beside the installed one.
  EXPECT_TRUE(install.siblings().empty());
}

// The real restart: a process (forked from this test, which runs no other thread here) installs
// the package and is replaced by the new program, which reports where it runs from.
TEST(UpdateSim, TheNewVersionStartsFromTheInstalledFolder) {
  InstallFolder install;
  TempDir files;
  ServiceSim sim({"--package", write_temp(files, "good.zip", new_version_package("0.3.7")).string()});
  ASSERT_NE(sim.port(), 0);
  const fs::path started = files.path() / "started.txt";
  const fs::path hook_ran = files.path() / "hook.txt";

  vfw::UpdaterOptions o;
  o.manifest_url = sim.endpoint();
  o.pubkey = sim_public_key();
  o.current_version = "0.3.6";
  o.location = install.location();
  o.restart_args = {"--hidden"};
  o.before_exit = [hook_ran] { std::ofstream(hook_ran) << "ran"; };
  auto updater = vfw::Updater::build(o);
  ASSERT_TRUE(updater);
  auto found = updater->check();
  ASSERT_TRUE(found && *found);

  ::setenv("VMR_TEST_STARTED", started.c_str(), 1);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto st = updater->install(**found);  // replaced by the new program on success
    std::fprintf(stderr, "install failed: %s\n", st ? "restart returned" : st.error().text().c_str());
    ::_exit(3);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::unsetenv("VMR_TEST_STARTED");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(hook_ran), "ran");
  EXPECT_EQ(read_file(started), (install.dir / "velmora-helper").string() + " --hidden\n");
  EXPECT_EQ(read_file(install.dir / "VERSION"), "0.3.7\n");
  // The old folder waits beside the new one until the new program removes it at start.
  EXPECT_EQ(install.siblings().size(), 1u);
  vfw::remove_update_leftovers(install.location());
  EXPECT_TRUE(install.siblings().empty());
}

// A folder the program cannot write (as a system package would be): the install text, nothing
// changed. As root the installation runs in a child that has dropped to the unprivileged user.
TEST(UpdateSim, AnInstallFolderThatCannotBeWrittenChangesNothing) {
  InstallFolder install;
  TempDir files;
  ServiceSim sim({"--package", write_temp(files, "good.zip", new_version_package("0.3.7")).string()});
  ASSERT_NE(sim.port(), 0);
  const auto before = snapshot(install.dir);
  const fs::path hook_ran = files.path() / "hook.txt";
  vfw::UpdaterOptions o;
  o.manifest_url = sim.endpoint();
  o.pubkey = sim_public_key();
  o.current_version = "0.3.6";
  o.location = install.location();
  o.before_exit = [hook_ran] { std::ofstream(hook_ran) << "ran"; };
  o.restart = [](const fs::path&, const std::vector<std::string>&) { return vmr::Status{}; };
  auto updater = vfw::Updater::build(o);
  ASSERT_TRUE(updater);
  auto found = updater->check();
  ASSERT_TRUE(found && *found);
  if (::geteuid() != 0) {
    ::chmod(install.dir.c_str(), 0555);
    ::chmod(install.tmp.path().c_str(), 0555);
  }
  ::chmod(files.path().c_str(), 0777);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(4);
    auto st = updater->install(**found);
    ::_exit(st ? 0 : 3);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_FALSE(fs::exists(hook_ran));
  EXPECT_EQ(snapshot(install.dir), before);
  EXPECT_TRUE(install.siblings().empty());
}

// Manifests no update server should publish, served over real HTTP: each check answers the
// check's text and keeps the update found before.
TEST(UpdateSim, ManifestsThatCannotBeReadGiveTheCheckTextAndKeepTheFoundUpdate) {
  std::mutex mu;
  int status = 200;
  std::string body;
  httplib::Server server;
  server.Get("/desktop/stable/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(mu);
    res.status = status;
    res.set_content(body, "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto serve = [&](int s, std::string b) {
    std::lock_guard lk(mu);
    status = s;
    body = std::move(b);
  };
  const std::string entry = R"({"url":"http://127.0.0.1:9/p.zip","signature":"c2ln"})";
  const std::string good = R"({"version":"0.3.7","notes":null,"pub_date":"2026-01-01T00:00:00Z","platforms":{"linux-x86_64":)" +
                           entry + "}}";
  struct Case {
    const char* what;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"not JSON", 200, "<html><body>maintenance</body></html>"},
      {"truncated JSON", 200, good.substr(0, good.size() / 2)},
      {"a JSON array", 200, "[]"},
      {"no platforms", 200, R"({"version":"0.3.8","notes":null})"},
      {"no entry for this platform", 200, R"({"version":"0.3.8","platforms":{"windows-x86_64":)" + entry + "}}"},
      {"a version that is no semantic version", 200, R"({"version":"v0.3.8","platforms":{"linux-x86_64":)" + entry + "}}"},
      {"a version that is a number", 200, R"({"version":38,"platforms":{"linux-x86_64":)" + entry + "}}"},
      {"a huge manifest", 200, good + std::string(2u << 20, ' ')},
      {"a server error", 500, good},
  };
  {
    AppFixture f("http://127.0.0.1:" + std::to_string(port) + "/desktop/stable/latest.json");
    {
      vfw::headless::HeadlessHarness h(f.app);
      serve(200, good);
      auto found = h.invoke("local", ipc_test::kLocalPage, "check_update", "{}", std::chrono::seconds(60));
      ASSERT_EQ(found.status, 200) << found.body;
      EXPECT_EQ(Json::parse(found.body), Json::parse(R"({"version":"0.3.7","notes":null})"));
      for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serve(c.status, c.body);
        auto r = h.invoke("local", ipc_test::kLocalPage, "check_update", "{}", std::chrono::seconds(60));
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(Json::parse(r.body), "没能检查更新，请检查网络后重试");
        EXPECT_EQ(h.invoke("local", ipc_test::kLocalPage, "pending_update", "{}").body, found.body);
      }
    }
    ipc_test::wait_sole_owner(f.app);
  }
  server.stop();
  serving.join();
}

// The folders cannot be swapped after the exit work has run (here the new folder vanishes in
// the meantime): the installation fails, the installed folder is as it was, and the old program
// is started again, since the running one has already stopped its core and removed its tray.
TEST(UpdateSim, ASwapThatFailsAfterTheExitWorkStartsTheOldProgramAgain) {
  InstallFolder install;
  TempDir files;
  ServiceSim sim({"--package", write_temp(files, "good.zip", new_version_package("0.3.7")).string()});
  ASSERT_NE(sim.port(), 0);
  const auto before = snapshot(install.dir);
  std::vector<std::vector<std::string>> restarts;
  vfw::UpdaterOptions o;
  o.manifest_url = sim.endpoint();
  o.pubkey = sim_public_key();
  o.current_version = "0.3.6";
  o.location = install.location();
  o.restart_args = {"--hidden"};
  o.before_exit = [&] {
    for (const auto& name : install.siblings()) fs::remove_all(install.tmp.path() / name);
  };
  o.restart = [&](const fs::path& program, const std::vector<std::string>& argv) {
    restarts.push_back(argv);
    restarts.back().insert(restarts.back().begin(), program.string());
    return vmr::Status{};
  };
  auto updater = vfw::Updater::build(o);
  ASSERT_TRUE(updater);
  auto found = updater->check();
  ASSERT_TRUE(found && *found);
  EXPECT_FALSE(updater->install(**found));
  const std::string program = (install.dir / "velmora-helper").string();
  EXPECT_EQ(restarts, (std::vector<std::vector<std::string>>{{program, program, "--hidden"}}));
  EXPECT_EQ(snapshot(install.dir), before);
  EXPECT_TRUE(install.siblings().empty());
}
