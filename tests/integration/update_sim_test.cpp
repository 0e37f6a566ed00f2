// Updates against the web-service simulator's update server as a real process: the checks of
// both channels, every way an installation can fail (each leaves the installed folder as it
// was), and a good package installed into a test install folder and started from there. The
// install folder also holds a user's note and another program, as a shared folder such as
// ~/.local/bin does: no installation, good or failed, may touch them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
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
#include "support/core_test_support.hpp"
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

// The old program: it writes "old", where it runs from and its arguments into the file named by
// VMR_TEST_STARTED.
const char* kOldProgram = "#!/bin/sh\nprintf 'old %s %s\\n' \"$0\" \"$*\" > \"$VMR_TEST_STARTED\"\n";
const char* kUserNote = "买牛奶\n";
const char* kOtherTool = "#!/bin/sh\necho another program\n";

void write_program(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), 0755);
}

// A folder standing in for the installed program: <tmp>/app with the program and a file of its
// own, and beside them what the user keeps there (a note and another program).
struct InstallFolder {
  TempDir tmp;
  fs::path dir;
  InstallFolder() : dir(tmp.path() / "app") {
    fs::create_directories(dir / "lib");
    write_program(dir / "velmora-helper", kOldProgram);
    std::ofstream(dir / "lib" / "data.txt") << "old data";
    std::ofstream(dir / "notes.txt") << kUserNote;
    write_program(dir / "other-tool", kOtherTool);
    ::chmod(tmp.path().c_str(), 0755);
  }
  vfw::InstallLocation location() const { return {dir, "velmora-helper"}; }
  // The user's files, unchanged: same contents, the other program still executable.
  ::testing::AssertionResult users_files_intact() const {
    if (read_file(dir / "notes.txt") != kUserNote) return ::testing::AssertionFailure() << "notes.txt is gone or changed";
    if (read_file(dir / "other-tool") != kOtherTool) return ::testing::AssertionFailure() << "other-tool is gone or changed";
    if (::access((dir / "other-tool").c_str(), X_OK) != 0) return ::testing::AssertionFailure() << "other-tool lost its mode";
    return ::testing::AssertionSuccess();
  }
  // Names in <tmp> other than "app" (what an installation left beside the folder).
  std::vector<std::string> siblings() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(tmp.path()))
      if (e.path().filename() != "app") out.push_back(e.path().filename().string());
    return out;
  }
};

// The new version's program: it writes where it runs from and its arguments into the file named
// by VMR_TEST_STARTED, then confirms its start to the updater that waits for it.
const char* kNewProgram =
    "#!/bin/sh\nprintf '%s %s\\n' \"$0\" \"$*\" > \"$VMR_TEST_STARTED\"\n"
    "printf 1 >&\"$VFW_UPDATE_CONFIRM_FD\"\n";

// The new version's package: the program, a version file, a new copy of the old version's file
// and a file in a folder the old version did not have.
std::string new_version_package(const std::string& version, const std::string& program = kNewProgram) {
  return make_zip({{"velmora-helper", program, 0100755},
                   {"VERSION", version + "\n", 0100644},
                   {"lib/", "", 040755},
                   {"lib/data.txt", "new data", 0100644},
                   {"share/readme.txt", "read me", 0100644}});
}

// The install folder after the new version's package went in.
std::vector<std::pair<std::string, std::string>> updated_folder() {
  return {{"VERSION", "0.3.7\n"},      {"lib/data.txt", "new data"}, {"notes.txt", kUserNote},
          {"other-tool", kOtherTool}, {"share/readme.txt", "read me"}, {"velmora-helper", kNewProgram}};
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
  const fs::path good_file = write_temp(files, "good.zip", good);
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
    std::chrono::seconds download_limit = vfw::kPackageDownloadLimit;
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
      {"package trickling in past the download's limit", {"--package", good_file.string()}, {{"package_drip_ms", 50}},
       nullptr, false,
       std::chrono::seconds(2)},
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
    vmr::update_env().start = vmr::update_env().restart = [&](const fs::path&, const std::vector<std::string>&) {
      ++restarts;
      return vmr::Status{};
    };
    vmr::update_env().max_package_bytes = 2u << 20;
    vmr::update_env().download_timeout = c.download_limit;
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
    EXPECT_TRUE(install.users_files_intact());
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

// A good package installed from the settings view: its files replace their old copies after the
// exit work, the user's files stay where they are (also while the new program starts), and
// nothing of the installation is left once the new program has confirmed its start. The program
// was started hidden (at log-on); asked for from a window, the new version starts without
// "--hidden" and so comes back with its window.
TEST(UpdateSim, AGoodPackageReplacesItsOwnFilesAndLeavesTheUsersFiles) {
  InstallFolder install;
  TempDir files;
  ServiceSim sim({"--package", write_temp(files, "good.zip", new_version_package("0.3.7")).string()});
  ASSERT_NE(sim.port(), 0);
  AppFixture f(sim.endpoint());
  std::vector<std::pair<std::string, std::string>> seen_by_hook;
  auto hooks = f.app->find_managed_state<vmr::UpdateHooks>();
  hooks->before_exit = [&](vfw::AppHandle) {
    ++f.before_exit_runs;
    seen_by_hook = snapshot(install.dir, false);  // the old program is still in place
  };
  std::vector<std::string> restart_argv;
  std::string program_at_restart;
  bool users_files_at_restart = false;
  vmr::update_env().location = [&] { return vmr::Result<vfw::InstallLocation>(install.location()); };
  vmr::update_env().start = [&](const fs::path& program, const std::vector<std::string>& argv) {
    restart_argv = argv;
    restart_argv.insert(restart_argv.begin(), program.string());
    program_at_restart = read_file(program);
    users_files_at_restart = install.users_files_intact();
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
  const std::string program = (install.dir / "velmora-helper").string();
  EXPECT_EQ(restart_argv, (std::vector<std::string>{program, program}));
  EXPECT_EQ(program_at_restart, kNewProgram);
  EXPECT_TRUE(users_files_at_restart);
  // Exactly the package's files and the user's; nothing else is left inside or beside it.
  EXPECT_EQ(snapshot(install.dir), updated_folder());
  EXPECT_TRUE(install.users_files_intact());
  EXPECT_TRUE(install.siblings().empty());
}

// The new program cannot be started: every file of the package is put back as it was (the old
// program, the old version's file, no new file or folder), and then the old program is started.
TEST(UpdateSim, ARestartThatFailsPutsEverythingBackBeforeTheOldProgramStarts) {
  InstallFolder install;
  TempDir files;
  ServiceSim sim({"--package", write_temp(files, "good.zip", new_version_package("0.3.7")).string()});
  ASSERT_NE(sim.port(), 0);
  const auto before = snapshot(install.dir);
  struct Restart {
    std::string program;
    bool users_files;
  };
  std::vector<Restart> restarts;
  vfw::UpdaterOptions o;
  o.manifest_url = sim.endpoint();
  o.pubkey = sim_public_key();
  o.current_version = "0.3.6";
  o.location = install.location();
  o.start = [&](const fs::path& program, const std::vector<std::string>&) -> vmr::Status {
    restarts.push_back({read_file(program), install.users_files_intact()});
    return vmr::fail_text("exec: no such file");
  };
  o.restart = [&](const fs::path& program, const std::vector<std::string>&) -> vmr::Status {
    restarts.push_back({read_file(program), install.users_files_intact()});
    return {};
  };
  auto updater = vfw::Updater::build(o);
  ASSERT_TRUE(updater);
  auto found = updater->check();
  ASSERT_TRUE(found && *found);
  EXPECT_FALSE(updater->install(**found));
  ASSERT_EQ(restarts.size(), 2u);
  EXPECT_EQ(restarts[0].program, kNewProgram);
  EXPECT_EQ(restarts[1].program, kOldProgram);
  EXPECT_TRUE(restarts[0].users_files);
  EXPECT_TRUE(restarts[1].users_files);
  EXPECT_EQ(snapshot(install.dir), before);
  EXPECT_FALSE(fs::exists(install.dir / "share"));
  EXPECT_TRUE(install.siblings().empty());
}

// Installs the package in a child process (forked from this test, which runs no other thread
// here) with the real start: the child, with a few descriptors open without close-on-exec, starts
// the new program and ends once it has confirmed, or is replaced by the old program. When install
// answers instead, the child writes the answer into `answer` (if named) and ends with exit code 3.
// Answers the child's process id.
pid_t start_install_child(const vfw::Updater& updater, const vfw::ReleaseEntry& release, const fs::path& started,
                          const fs::path& answer = {}) {
  ::setenv("VMR_TEST_STARTED", started.c_str(), 1);
  pid_t pid = ::fork();
  if (pid == 0) {
    // What the libraries of a real program leave open without close-on-exec.
    int leaked[2];
    (void)::open("/proc/meminfo", O_RDONLY);
    (void)::open("/dev/urandom", O_RDONLY);
    (void)::pipe(leaked);
    (void)::socket(AF_UNIX, SOCK_STREAM, 0);
    (void)::dup(STDERR_FILENO);
    auto st = updater.install(release);  // replaced by a program on success and on failure
    const std::string said = st ? "restart returned" : st.error().text();
    std::fprintf(stderr, "install answered: %s\n", said.c_str());
    if (!answer.empty()) std::ofstream(answer) << said;
    ::_exit(3);
  }
  ::unsetenv("VMR_TEST_STARTED");
  return pid;
}

// The child's exit status; -1 when it was not started or did not exit.
int wait_child(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int install_in_child(const vfw::Updater& updater, const vfw::ReleaseEntry& release, const fs::path& started,
                     const fs::path& answer = {}) {
  return wait_child(start_install_child(updater, release, started, answer));
}

vfw::UpdaterOptions options_for(const ServiceSim& sim, const InstallFolder& install) {
  vfw::UpdaterOptions o;
  o.manifest_url = sim.endpoint();
  o.pubkey = sim_public_key();
  o.current_version = "0.3.6";
  o.location = install.location();
  o.restart_args = {"--hidden"};
  return o;
}

// The real start: the new program reports where it runs from and confirms its start; then the
// installation's process removes the old copies and ends.
TEST(UpdateSim, TheNewVersionStartsFromTheInstalledFolder) {
  InstallFolder install;
  TempDir files;
  ServiceSim sim({"--package", write_temp(files, "good.zip", new_version_package("0.3.7")).string()});
  ASSERT_NE(sim.port(), 0);
  const fs::path started = files.path() / "started.txt";
  const fs::path hook_ran = files.path() / "hook.txt";
  auto o = options_for(sim, install);
  o.before_exit = [hook_ran] { std::ofstream(hook_ran) << "ran"; };
  auto updater = vfw::Updater::build(o);
  ASSERT_TRUE(updater);
  auto found = updater->check();
  ASSERT_TRUE(found && *found);

  EXPECT_EQ(install_in_child(*updater, **found, started), 0);
  EXPECT_EQ(read_file(hook_ran), "ran");
  EXPECT_EQ(read_file(started), (install.dir / "velmora-helper").string() + " --hidden\n");
  EXPECT_EQ(read_file(install.dir / "VERSION"), "0.3.7\n");
  EXPECT_TRUE(install.users_files_intact());
  EXPECT_EQ(snapshot(install.dir), updated_folder());
  EXPECT_TRUE(install.siblings().empty());
}

// The real restart of a new program that cannot start (its interpreter does not exist): the
// package's files are put back and the old program is started in its place.
TEST(UpdateSim, ANewProgramThatCannotStartGivesWayToTheOldOne) {
  InstallFolder install;
  TempDir files;
  const std::string broken = new_version_package("0.3.7", "#!/nonexistent/velmora-shell\n");
  ServiceSim sim({"--package", write_temp(files, "broken.zip", broken).string()});
  ASSERT_NE(sim.port(), 0);
  const auto before = snapshot(install.dir);
  const fs::path started = files.path() / "started.txt";
  auto updater = vfw::Updater::build(options_for(sim, install));
  ASSERT_TRUE(updater);
  auto found = updater->check();
  ASSERT_TRUE(found && *found);

  EXPECT_EQ(install_in_child(*updater, **found, started), 0);
  EXPECT_EQ(read_file(started), "old " + (install.dir / "velmora-helper").string() + " --hidden\n");
  EXPECT_EQ(snapshot(install.dir), before);
  EXPECT_FALSE(fs::exists(install.dir / "share"));
  EXPECT_TRUE(install.siblings().empty());
}

// An installation cut short (the process ended without a word: power lost, killed) is settled by
// the next start: cut short before the program was replaced, or after but before the new program
// confirmed its start, the folder goes back to the old version. The user's files stay in both.
TEST(UpdateSim, AnInstallationCutShortIsSettledAtTheNextStart) {
  TempDir files;
  ServiceSim sim({"--package", write_temp(files, "good.zip", new_version_package("0.3.7")).string()});
  ASSERT_NE(sim.port(), 0);
  const fs::path started = files.path() / "started.txt";
  {
    SCOPED_TRACE("ended during the exit work");
    InstallFolder install;
    const auto before = snapshot(install.dir);
    auto o = options_for(sim, install);
    o.before_exit = [] { ::_exit(0); };
    auto updater = vfw::Updater::build(o);
    ASSERT_TRUE(updater);
    auto found = updater->check();
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(install_in_child(*updater, **found, started), 0);
    vfw::remove_update_leftovers(install.location());
    EXPECT_EQ(snapshot(install.dir), before);
    EXPECT_FALSE(fs::exists(install.dir / "share"));
  }
  {
    SCOPED_TRACE("ended while the new program started, before it confirmed");
    InstallFolder install;
    const auto before = snapshot(install.dir);
    auto o = options_for(sim, install);
    o.start = [](const fs::path&, const std::vector<std::string>&) -> vmr::Status { ::_exit(0); };
    auto updater = vfw::Updater::build(o);
    ASSERT_TRUE(updater);
    auto found = updater->check();
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(install_in_child(*updater, **found, started), 0);
    vfw::remove_update_leftovers(install.location());
    EXPECT_EQ(snapshot(install.dir), before);
    EXPECT_FALSE(fs::exists(install.dir / "share"));
  }
}

// What the package brings meets something of another kind under the same name in the install
// folder (a user's file where the package has a folder, a user's folder where it has a file):
// that cannot be replaced safely, so the installation is refused with the reason before the exit
// work, and nothing changes.
TEST(UpdateSim, APackageNameTakenBySomethingElseIsRefusedBeforeTheExitWork) {
  TempDir files;
  ServiceSim sim({"--package", write_temp(files, "good.zip", new_version_package("0.3.7")).string()});
  ASSERT_NE(sim.port(), 0);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> prepare;
    const char* reason;
  };
  const Case cases[] = {
      {"a file where the package has a folder", [](const fs::path& d) { std::ofstream(d / "share") << "mine"; },
       "安装目录里的 share 不是文件夹，但更新包要往里面放文件，不能安全更新"},
      {"a folder where the package has a file",
       [](const fs::path& d) {
         fs::create_directory(d / "VERSION");
         std::ofstream(d / "VERSION" / "mine.txt") << "mine";
       },
       "安装目录里的 VERSION 不是普通文件，更新包里的同名文件不能安全替换它"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallFolder install;
    c.prepare(install.dir);
    const auto before = snapshot(install.dir);
    bool hook_ran = false;
    auto o = options_for(sim, install);
    o.before_exit = [&] { hook_ran = true; };
    o.restart = [](const fs::path&, const std::vector<std::string>&) { return vmr::Status{}; };
    auto updater = vfw::Updater::build(o);
    ASSERT_TRUE(updater);
    auto found = updater->check();
    ASSERT_TRUE(found && *found);
    auto st = updater->install(**found);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.reason);
    EXPECT_FALSE(hook_ran);
    EXPECT_EQ(snapshot(install.dir), before);
    EXPECT_TRUE(install.siblings().empty());
  }
}

// An earlier updater exchanged the whole folder and left the old one beside it; the first start
// of a program installed that way removes it, and nothing else beside the folder.
TEST(UpdateSim, FoldersAnEarlierUpdaterLeftBesideTheInstallFolderAreRemoved) {
  InstallFolder install;
  for (const char* name : {".app.update-Ab12Cd", ".app.old-Ab12Cd"}) {
    fs::create_directories(install.tmp.path() / name / "lib");
    std::ofstream(install.tmp.path() / name / "lib" / "data.txt") << "left over";
  }
  fs::create_directory(install.tmp.path() / "someone-elses");
  const auto before = snapshot(install.dir);
  vfw::remove_update_leftovers(install.location());
  EXPECT_EQ(install.siblings(), std::vector<std::string>{"someone-elses"});
  EXPECT_EQ(snapshot(install.dir), before);
}

// A server that keeps the download moving a byte at a time: the download ends at its overall
// limit with a text that says so, before the exit work, and nothing is changed.
TEST(UpdateSim, APackageThatTricklesInEndsAtTheDownloadLimit) {
  InstallFolder install;
  TempDir files;
  ServiceSim sim({"--package", write_temp(files, "good.zip", new_version_package("0.3.7")).string()});
  ASSERT_NE(sim.port(), 0);
  ASSERT_TRUE(sim.configure({{"channel", "stable"}, {"package_drip_ms", 50}}));
  const auto before = snapshot(install.dir);
  bool hook_ran = false;
  auto o = options_for(sim, install);
  o.download_timeout = std::chrono::seconds(2);
  o.before_exit = [&] { hook_ran = true; };
  o.restart = [](const fs::path&, const std::vector<std::string>&) { return vmr::Status{}; };
  auto updater = vfw::Updater::build(o);
  ASSERT_TRUE(updater);
  auto found = updater->check();
  ASSERT_TRUE(found && *found);
  auto st = updater->install(**found);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "下载更新包超过 2 秒还没有完成，已停止下载");
  EXPECT_FALSE(hook_ran);
  EXPECT_EQ(snapshot(install.dir), before);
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

// A file cannot be moved in after the exit work has run (here the new program vanishes from
// where the installation keeps it, so that the files before it are already in place): the
// installation fails, every file is put back as it was, and the old program is started again,
// since the running one has already stopped its core and removed its tray.
TEST(UpdateSim, ASwapThatFailsAfterTheExitWorkStartsTheOldProgramAgain) {
  InstallFolder install;
  TempDir files;
  ServiceSim sim({"--package", write_temp(files, "good.zip", new_version_package("0.3.7")).string()});
  ASSERT_NE(sim.port(), 0);
  const auto before = snapshot(install.dir);
  std::vector<std::vector<std::string>> restarts;
  std::vector<std::string> programs;
  auto o = options_for(sim, install);
  o.before_exit = [&] {
    for (auto it = fs::recursive_directory_iterator(install.dir); it != fs::recursive_directory_iterator(); ++it)
      if (it->path().filename() == "velmora-helper" && it->path() != install.dir / "velmora-helper" &&
          read_file(it->path()) == kNewProgram) {
        fs::remove(it->path());
        return;
      }
    ADD_FAILURE() << "the new program was not found in the install folder";
  };
  o.restart = [&](const fs::path& program, const std::vector<std::string>& argv) {
    restarts.push_back(argv);
    restarts.back().insert(restarts.back().begin(), program.string());
    programs.push_back(read_file(program));
    return vmr::Status{};
  };
  auto updater = vfw::Updater::build(o);
  ASSERT_TRUE(updater);
  auto found = updater->check();
  ASSERT_TRUE(found && *found);
  EXPECT_FALSE(updater->install(**found));
  const std::string program = (install.dir / "velmora-helper").string();
  EXPECT_EQ(restarts, (std::vector<std::vector<std::string>>{{program, program, "--hidden"}}));
  EXPECT_EQ(programs, std::vector<std::string>{kOldProgram});
  EXPECT_EQ(snapshot(install.dir), before);
  EXPECT_FALSE(fs::exists(install.dir / "share"));
  EXPECT_TRUE(install.siblings().empty());
}

namespace {

const std::string kProbe = VMR_UPDATE_PROBE;

// An install folder whose program is the probe (tests/integration/programs), told by the file
// beside it to behave as the old version: it reports and ends.
struct ProbeInstall : InstallFolder {
  ProbeInstall() {
    write_program(dir / "velmora-helper", read_file(kProbe));
    std::ofstream(dir / "probe-behaviour") << "old";
  }
};

// The new version with the probe as its program (or another program), told how to behave.
std::string probe_package(const std::string& behaviour, const std::string& program = read_file(kProbe)) {
  return make_zip({{"velmora-helper", program, 0100755},
                   {"probe-behaviour", behaviour, 0100644},
                   {"VERSION", "0.3.7\n", 0100644},
                   {"lib/data.txt", "new data", 0100644},
                   {"share/readme.txt", "read me", 0100644}});
}

// The install folder after the probe's package went in, with nothing of the installation left.
std::vector<std::pair<std::string, std::string>> probe_updated_folder() {
  return {{"VERSION", "0.3.7\n"},       {"lib/data.txt", "new data"},
          {"notes.txt", kUserNote},      {"other-tool", kOtherTool},
          {"probe-behaviour", "confirm"}, {"share/readme.txt", "read me"},
          {"velmora-helper", read_file(kProbe)}};
}

// What the probe reports when started from the install folder with the test's arguments: the
// new program has only its standard descriptors and the confirmation channel (3); the old one,
// started again after an undo, only the standard ones.
std::string probe_report(const ProbeInstall& install, const std::string& behaviour, const std::string& fds) {
  return behaviour + " " + (install.dir / "velmora-helper").string() + " --hidden\nfds" + fds + "\n";
}

// Serves `package` from the simulator and installs it into `install` in a child
// (install_in_child) with the options `adjust` leaves; the programs started report into
// `started`. Answers the child's exit status, -1 when the package was not found.
int install_probe_package(const ProbeInstall& install, const std::string& package, const fs::path& started,
                          const std::function<void(vfw::UpdaterOptions&)>& adjust = {}) {
  const fs::path file = started.parent_path() / (started.filename().string() + ".zip");
  std::ofstream(file, std::ios::binary) << package;
  ServiceSim sim({"--package", file.string()});
  auto o = options_for(sim, install);
  if (adjust) adjust(o);
  auto updater = vfw::Updater::build(o);
  if (sim.port() == 0 || !updater) {
    ADD_FAILURE() << "no simulator or no updater";
    return -1;
  }
  auto found = updater->check();
  if (!found || !*found) {
    ADD_FAILURE() << "the simulator's release was not found";
    return -1;
  }
  return install_in_child(*updater, **found, started);
}

}  // namespace

// A good package installed by a process with descriptors open without close-on-exec: the new
// program starts with only its standard descriptors and the confirmation channel, settles the
// folder at its start while the installation waits for it (the working folder of that
// installation is left alone), and confirms; the installation's process then removes the old
// copies and ends. The new version stays.
TEST(UpdateSim, ANewProgramThatConfirmsItsStartStays) {
  ProbeInstall install;
  TempDir files;
  const fs::path started = files.path() / "started.txt";
  EXPECT_EQ(install_probe_package(install, probe_package("confirm"), started), 0);
  EXPECT_EQ(read_file(started), probe_report(install, "confirm", " 3"));
  EXPECT_EQ(snapshot(install.dir), probe_updated_folder());
  EXPECT_TRUE(install.siblings().empty());
}

// A new program that starts and then fails before it confirms (the loader cannot find a library
// and ends it with 127, it exits with 1, it crashes, it hangs and is ended once the time to
// confirm is up): every old copy is put back byte for byte, what the package added is removed,
// and the old program is started again with only its standard descriptors.
TEST(UpdateSim, ANewProgramThatFailsAtItsStartIsUndoneAndTheOldOneStartsAgain) {
  TempDir files;
  struct Case {
    const char* what;
    std::string package;
    const char* behaviour;  // the new program's report; null: it never reached its own code
  };
  const Case cases[] = {
      {"a library missing (exit code 127)", probe_package("confirm", read_file(VMR_UPDATE_PROBE_NEEDS_LIB)), nullptr},
      {"exit code 1", probe_package("exit1"), "exit1"},
      {"a crash (SIGSEGV)", probe_package("crash"), "crash"},
      {"a hang", probe_package("hang"), "hang"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeInstall install;
    const auto before = snapshot(install.dir);
    const fs::path started = files.path() / (std::to_string(&c - cases) + ".txt");
    const int status = install_probe_package(install, c.package, started, [](vfw::UpdaterOptions& o) {
      o.confirm_timeout = std::chrono::seconds(3);
    });
    EXPECT_EQ(status, 0);  // the old program's exit code
    const std::string new_report = c.behaviour ? probe_report(install, c.behaviour, " 3") : "";
    EXPECT_EQ(read_file(started), new_report + probe_report(install, "old", ""));
    EXPECT_EQ(snapshot(install.dir), before);
    EXPECT_FALSE(fs::exists(install.dir / "share"));
    EXPECT_TRUE(install.siblings().empty());
  }
}

// Another copy of the program (another login of the same user, with its own runtime folder)
// starts while an installation runs, and settles the install folder as every start does: it
// leaves the installation's working folder alone, and the installation ends whole.
TEST(UpdateSim, ASettlingDuringAnInstallationLeavesItAlone) {
  ProbeInstall install;
  TempDir files;
  const fs::path started = files.path() / "started.txt";
  const fs::path settled = files.path() / "settled.txt";
  const int status = install_probe_package(install, probe_package("confirm"), started, [&](vfw::UpdaterOptions& o) {
    o.before_exit = [&] {
      const std::string settle = "'" + kProbe + "' --settle '" + install.dir.string() + "' velmora-helper";
      std::ofstream(settled) << std::system(settle.c_str());
    };
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(settled), "0");
  EXPECT_EQ(read_file(started), probe_report(install, "confirm", " 3"));
  EXPECT_EQ(snapshot(install.dir), probe_updated_folder());
  EXPECT_TRUE(install.siblings().empty());
}

namespace {

// Starts `program` with the arguments as a user starts it, reporting into `started`; its exit
// status, or -1 when it did not end within `limit` (it is then ended).
int run_program(const fs::path& program, const std::vector<std::string>& args, const fs::path& started,
                std::chrono::seconds limit) {
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::setenv("VMR_TEST_STARTED", started.c_str(), 1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close_range(3, ~0U, 0);  // only the standard descriptors, as from a launcher
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::unsetenv("VMR_TEST_STARTED");
  if (pid < 0) return -1;
  const bool ended = vmr::test::eventually(
      [&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
      },
      limit);
  if (!ended) ::kill(pid, SIGKILL);
  const int status = wait_child(pid);
  return ended ? status : -1;
}

}  // namespace

// Two installations into one install folder at once (the user logged in twice, or a second copy
// started during an installation): the first one's new program hangs, and while the first waits
// for it the second is refused with the reason. The first is undone once its time to confirm is
// up: the folder holds the old version, whose program runs again, and no version that did not
// confirm is left on disk.
TEST(UpdateSim, ASecondInstallationIntoTheSameFolderIsRefusedWhileTheFirstRuns) {
  ProbeInstall install;
  TempDir files;
  const auto before = snapshot(install.dir);
  const fs::path first_started = files.path() / "first.txt", second_started = files.path() / "second.txt";
  const fs::path second_answer = files.path() / "second-answer.txt";
  ServiceSim first_sim({"--package", write_temp(files, "hang.zip", probe_package("hang")).string()});
  ServiceSim second_sim({"--package", write_temp(files, "confirm.zip", probe_package("confirm")).string()});
  ASSERT_NE(first_sim.port(), 0);
  ASSERT_NE(second_sim.port(), 0);
  auto first_options = options_for(first_sim, install);
  first_options.confirm_timeout = std::chrono::seconds(5);
  auto first = vfw::Updater::build(first_options);
  auto second = vfw::Updater::build(options_for(second_sim, install));
  ASSERT_TRUE(first && second);
  auto first_release = first->check();
  auto second_release = second->check();
  ASSERT_TRUE(first_release && *first_release && second_release && *second_release);

  const pid_t first_pid = start_install_child(*first, **first_release, first_started);
  ASSERT_GT(first_pid, 0);
  // The first installation waits for its new program, which has started and hangs.
  ASSERT_TRUE(vmr::test::eventually([&] { return read_file(first_started) == probe_report(install, "hang", " 3"); },
                                    std::chrono::seconds(30)));
  EXPECT_EQ(install_in_child(*second, **second_release, second_started, second_answer), 3);
  EXPECT_EQ(read_file(second_answer), "another installation into " + install.dir.string() + " is under way");
  EXPECT_EQ(wait_child(first_pid), 0);  // the old program's exit code
  EXPECT_EQ(read_file(first_started), probe_report(install, "hang", " 3") + probe_report(install, "old", ""));
  EXPECT_EQ(read_file(second_started), "") << "the second installation's new program started";
  EXPECT_EQ(snapshot(install.dir), before);
  EXPECT_TRUE(install.siblings().empty());
}

// The installing process is killed (a log-out, kill -9) while it waits for a new program that
// hangs: the new program never confirmed its start, so the next start of the program (the new
// one, in place) puts the old files back, removes what the package added and gives way to the old
// program, started with the same arguments. Killed once its new program had confirmed, before it
// removed the old copies, the installation is done: the next start keeps the new version.
TEST(UpdateSim, AnInstallationWhoseInstallerWasKilledBeforeTheWordIsUndoneAtTheNextStart) {
  {
    SCOPED_TRACE("ended once the new program had confirmed, before the old copies went");
    ProbeInstall install;
    TempDir files;
    const fs::path started = files.path() / "started.txt", next = files.path() / "next.txt";
    const int status = install_probe_package(install, probe_package("confirm"), started, [&](vfw::UpdaterOptions& o) {
      o.start = [&](const fs::path& program, const std::vector<std::string>& argv) -> vmr::Status {
        // The real start, with the record of the word in the installation's working folder.
        for (const auto& e : fs::directory_iterator(install.dir))
          if (e.path().filename().string().rfind(".velmora-helper.update-", 0) == 0)
            ::_exit(vfw::start_confirmed(program, argv, std::chrono::seconds(30), e.path()) ? 0 : 1);
        ::_exit(1);
      };
    });
    ASSERT_EQ(status, 0);
    ASSERT_EQ(read_file(started), probe_report(install, "confirm", " 3"));
    EXPECT_EQ(run_program(install.dir / "velmora-helper", {"--hidden"}, next, std::chrono::seconds(30)), 0);
    EXPECT_EQ(read_file(next), probe_report(install, "confirm", ""));
    EXPECT_EQ(snapshot(install.dir), probe_updated_folder());
    EXPECT_TRUE(install.siblings().empty());
  }
  SCOPED_TRACE("killed while it waited for a new program that hangs");
  ProbeInstall install;
  TempDir files;
  const auto before = snapshot(install.dir);
  const fs::path started = files.path() / "started.txt", hung = files.path() / "hung.txt";
  const fs::path next = files.path() / "next.txt";
  ServiceSim sim({"--package", write_temp(files, "hang.zip", probe_package("hang")).string()});
  ASSERT_NE(sim.port(), 0);
  auto updater = vfw::Updater::build(options_for(sim, install));
  ASSERT_TRUE(updater);
  auto found = updater->check();
  ASSERT_TRUE(found && *found);

  ::setenv("VMR_TEST_HUNG", hung.c_str(), 1);
  const pid_t installer = start_install_child(*updater, **found, started);
  ::unsetenv("VMR_TEST_HUNG");
  ASSERT_GT(installer, 0);
  const bool waiting = vmr::test::eventually(
      [&] { return read_file(started) == probe_report(install, "hang", " 3") && !read_file(hung).empty(); },
      std::chrono::seconds(30));
  ::kill(installer, SIGKILL);
  (void)wait_child(installer);
  ASSERT_TRUE(waiting);
  const pid_t hung_program = std::stoi(read_file(hung));

  const int status = run_program(install.dir / "velmora-helper", {"--hidden"}, next, std::chrono::seconds(30));
  ::kill(hung_program, SIGKILL);  // the new program that never confirmed, left by its installer
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(next), probe_report(install, "old", "")) << "the next start was not the old program";
  EXPECT_EQ(snapshot(install.dir), before);
  EXPECT_TRUE(install.siblings().empty());
}
